// UEFI 2.10, section 37.5.
#pragma once

#include "boot/efi/base.h"

namespace corvane {

struct EFI_RNG_PROTOCOL {
    static constexpr EFI_GUID guid = "3152bca5-eade-433d-862e-c01cdc291f44"_guid;

    void *GetInfo;
    EFI_STATUS(EFIAPI *GetRNG)(EFI_RNG_PROTOCOL *This, const EFI_GUID *Algorithm, size_t ValueLength, void *Value);
};

} // namespace corvane
