// UEFI 2.10, section 12.9.
#pragma once

#include "boot/efi/base.h"

namespace corvane {

struct EFI_EDID_DISCOVERED_PROTOCOL {
    static constexpr EFI_GUID guid = "1c0c34f6-d380-41fa-a049-8ad06c1a66aa"_guid;

    uint32_t SizeOfEdid;
    const uint8_t *Edid;
};
static_assert(sizeof(EFI_EDID_DISCOVERED_PROTOCOL) == 16);

} // namespace corvane
