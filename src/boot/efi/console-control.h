// A console protocol from before UEFI, which some firmware still needs to be told about text and graphics.
#pragma once

#include "boot/efi/base.h"

namespace corvane {

// NOLINTNEXTLINE(performance-enum-size): the firmware fixes the width
enum EFI_CONSOLE_CONTROL_SCREEN_MODE : uint32_t {
    EfiConsoleControlScreenText = 0,
    EfiConsoleControlScreenGraphics = 1,
};

struct EFI_CONSOLE_CONTROL_PROTOCOL {
    static constexpr EFI_GUID guid = "f42f7782-012e-4c12-9956-49f94304f721"_guid;

    EFI_STATUS(EFIAPI *GetMode)(EFI_CONSOLE_CONTROL_PROTOCOL *This, EFI_CONSOLE_CONTROL_SCREEN_MODE *Mode,
                                BOOLEAN *GopUgaExists, BOOLEAN *StdInLocked);
    EFI_STATUS(EFIAPI *SetMode)(EFI_CONSOLE_CONTROL_PROTOCOL *This, EFI_CONSOLE_CONTROL_SCREEN_MODE Mode);
};

} // namespace corvane
