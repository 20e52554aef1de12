// The two protocols that LoadImage asks whether an image may be loaded (UEFI Platform Initialization, volume 2).
#pragma once

#include "boot/efi/device-path.h"

namespace corvane {

struct EFI_SECURITY_ARCH_PROTOCOL {
    static constexpr EFI_GUID guid = "a46423e3-4617-49f1-b9ff-d1bfa9115839"_guid;

    EFI_STATUS(EFIAPI *FileAuthenticationState)(const EFI_SECURITY_ARCH_PROTOCOL *This, uint32_t AuthenticationStatus,
                                                const EFI_DEVICE_PATH_PROTOCOL *File);
};

struct EFI_SECURITY2_ARCH_PROTOCOL {
    static constexpr EFI_GUID guid = "94ab2f58-1438-4ef1-9152-18941a3a0e68"_guid;

    EFI_STATUS(EFIAPI *FileAuthentication)(const EFI_SECURITY2_ARCH_PROTOCOL *This,
                                           const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const void *FileBuffer,
                                           size_t FileSize, BOOLEAN BootPolicy);
};

} // namespace corvane
