// Computer hardware IDs (CHIDs): UUIDs formed from the machine's SMBIOS strings and its display panel, by which the
// .hwids section says what a devicetree is for.
#pragma once

#include "boot/pool-ptr.h"
#include "fundamental/iovec.h"

namespace corvane {

constexpr uint32_t HWIDS_KIND_DEVICETREE = 1;
constexpr uint32_t HWIDS_KIND_FIRMWARE = 2;

// The section begins with an array of these. The offsets count from the section's start and are not checked here.
struct [[gnu::packed]] hwids_device_entry {
    uint32_t descriptor; // 0 ends the array
    EFI_GUID chid;
    uint32_t name_offset;
    uint32_t compatible_offset;
};
static_assert(sizeof(hwids_device_entry) == 28);

inline uint32_t hwids_entry_kind(const hwids_device_entry *entry) {
    return entry->descriptor >> 28;
}

// Finds the devicetree entry that describes this machine most closely; `*ret` then points into `hwids`.
// EFI_NOT_FOUND if there is none, EFI_UNSUPPORTED if the section holds an entry of an unknown kind.
EFI_STATUS chid_match(iovec hwids, const hwids_device_entry **ret);

// Filled by the first chid_match. The strings lie in the firmware's table, or are null.
struct chid_smbios_strings {
    const char *manufacturer;
    const char *product_name;
    const char *sku;
    const char *family;
    const char *baseboard_product;
    const char *baseboard_manufacturer;
    bool filled;
};
extern chid_smbios_strings chid_smbios_cache;

} // namespace corvane
