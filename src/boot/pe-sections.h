// Finding sections by name, with the rules by which one image carries several profiles and devicetrees.
#pragma once

#include "boot/pe.h"

namespace corvane {

// The sections of a unified kernel image. They are measured in this order: whoever predicts PCR 11 relies on it.
enum uki_section : uint8_t {
    UKI_SECTION_LINUX,
    UKI_SECTION_OSREL,
    UKI_SECTION_CMDLINE,
    UKI_SECTION_INITRD,
    UKI_SECTION_UCODE,
    UKI_SECTION_SPLASH,
    UKI_SECTION_DTB,
    UKI_SECTION_UNAME,
    UKI_SECTION_SBAT,
    UKI_SECTION_PCRSIG,
    UKI_SECTION_PCRPKEY,
    UKI_SECTION_PROFILE,
    UKI_SECTION_DTBAUTO,
    UKI_SECTION_HWIDS,
    UKI_SECTION_EFIFW,
    UKI_SECTION_COUNT,
};

inline constexpr const char *uki_section_names[] = {
    ".linux", ".osrel",  ".cmdline", ".initrd",  ".ucode",   ".splash", ".dtb",   ".uname",
    ".sbat",  ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids",  ".efifw", nullptr,
};
static_assert(count_of(uki_section_names) == UKI_SECTION_COUNT + 1);

// Stands for the sections before the first .profile section.
constexpr uint32_t PROFILE_BASE = UINT32_MAX;

struct pe_section_range {
    uint64_t memory_size;
    uint64_t memory_offset;
    uint64_t file_size;
    uint64_t file_offset;
};

constexpr bool section_is_present(const pe_section_range &section) {
    return section.memory_size > 0;
}

// The routines below fill one entry of `sections` for each of the null-terminated `names`, from the first header
// that is acceptable. They never clear an entry, so a second call lays its finds over those of the first.
//
// A .dtbauto section is acceptable only if it is meant for this machine. To tell, its bytes are read, at
// `validate_base`, which must then be the address of a loaded image.

void pe_locate_sections(const pe_section_header *section_table, size_t n_section_table, const char *const names[],
                        uint64_t validate_base, pe_section_range sections[]);

// The unified sections of one profile or of PROFILE_BASE. EFI_NOT_FOUND if there is no such profile.
EFI_STATUS pe_locate_profile_sections(const pe_section_header *section_table, size_t n_section_table, uint32_t profile,
                                      uint64_t validate_base, pe_section_range sections[]);

// Searches the whole table of a loaded image, without regard to profiles. EFI_LOAD_ERROR if its headers are bad or
// a section lies outside it.
EFI_STATUS pe_memory_locate_sections(iovec image, const char *const names[], pe_section_range sections[]);

} // namespace corvane
