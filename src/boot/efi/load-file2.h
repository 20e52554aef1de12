// UEFI 2.10, section 13.2.
#pragma once

#include "boot/efi/device-path.h"

namespace corvane {

struct EFI_LOAD_FILE2_PROTOCOL {
    static constexpr EFI_GUID guid = "4006c0c1-fcb3-403e-996d-4a6c8724e06d"_guid;

    EFI_STATUS(EFIAPI *LoadFile)(EFI_LOAD_FILE2_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                 BOOLEAN BootPolicy, size_t *BufferSize, void *Buffer);
};

} // namespace corvane
