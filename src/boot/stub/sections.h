// The sections of a loaded image, and the measurement of the stub's own.
#pragma once

#include "boot/efi/loaded-image.h"
#include "boot/pe-sections.h"
#include "boot/pool-ptr.h"
#include "boot/stub/measured-flags.h"

namespace corvane {

using uki_sections = pe_section_range[UKI_SECTION_COUNT];

inline iovec image_bytes(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
    return {loaded_image->ImageBase, loaded_image->ImageSize};
}

// The section where it lies, in its full memory size. Empty if it is absent.
iovec section_bytes(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_range &section);

// Copies of a section's text, the second one decoded from UTF-8. Null if the section is absent.
string8 pe_section_to_str8(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_range &section);
string16 pe_section_to_str16(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_range &section);

// The .dtbauto section that was chosen for this machine, else .dtb, else nothing.
iovec devicetree_bytes(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const uki_sections &sections);

// Fills the zeroed `sections` with the base sections and, over them, the profile's. A failure is logged.
EFI_STATUS find_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile, uki_sections &sections);

// Neither of these logs: a failure shows only in the flag.
void measure_profile(uint32_t profile, measured_flag *parameters_measured);
void measure_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const uki_sections &sections,
                      measured_flag *sections_measured);

} // namespace corvane
