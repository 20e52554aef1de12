// UEFI 2.10, section 37.7.
#pragma once

#include "boot/efi/base.h"

namespace corvane {

constexpr uint64_t EFI_MEMORY_XP = 0x4000;
constexpr uint64_t EFI_MEMORY_RO = 0x20000;

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
    static constexpr EFI_GUID guid = "f4560cf6-40ec-4b4a-a192-bf1d57d0b189"_guid;

    using change = EFI_STATUS(EFIAPI *)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                        uint64_t Length, uint64_t Attributes);

    void *GetMemoryAttributes;
    change SetMemoryAttributes;
    change ClearMemoryAttributes;
};
static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL) == 24);

} // namespace corvane
