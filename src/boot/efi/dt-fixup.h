// The protocol through which firmware adapts a devicetree to the machine.
#pragma once

#include "boot/efi/base.h"

namespace corvane {

constexpr uint32_t EFI_DT_APPLY_FIXUPS = 0x1;
constexpr uint32_t EFI_DT_RESERVE_MEMORY = 0x2;

struct EFI_DT_FIXUP_PROTOCOL {
    static constexpr EFI_GUID guid = "e617d64c-fe08-46da-f4dc-bbd5870c7300"_guid;

    uint64_t Revision;
    EFI_STATUS(EFIAPI *Fixup)(EFI_DT_FIXUP_PROTOCOL *This, void *Fdt, size_t *BufferSize, uint32_t Flags);
};

} // namespace corvane
