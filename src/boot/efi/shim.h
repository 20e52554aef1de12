// The protocols of shim, the first-stage loader.
#pragma once

#include "boot/efi/base.h"

namespace corvane {

constexpr EFI_GUID SHIM_LOCK_GUID = "605dab50-e046-4300-abb6-3dd810dd8b23"_guid;
constexpr EFI_GUID SHIM_IMAGE_LOADER_GUID = "1f492041-fadb-4e59-9e57-7cafe73a55ab"_guid;

struct SHIM_LOCK {
    static constexpr EFI_GUID guid = SHIM_LOCK_GUID;

    // Unlike every firmware interface, shim's lock takes the System V convention.
    EFI_STATUS(__attribute__((sysv_abi)) * Verify)(const void *Buffer, uint32_t Size);
};

// Only its presence matters: shim then stands behind LoadImage and StartImage.
struct SHIM_IMAGE_LOADER {
    static constexpr EFI_GUID guid = SHIM_IMAGE_LOADER_GUID;
};

} // namespace corvane
