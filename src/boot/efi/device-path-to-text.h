// UEFI 2.10, section 10.6.
#pragma once

#include "boot/efi/device-path.h"

namespace corvane {

struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
    static constexpr EFI_GUID guid = "8b843e20-8132-4852-90cc-551a4e4a7f1c"_guid;

    void *ConvertDeviceNodeToText;
    char16_t *(EFIAPI *ConvertDevicePathToText)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                                BOOLEAN AllowShortcuts);
};

} // namespace corvane
