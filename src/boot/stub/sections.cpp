#include "boot/stub/sections.h"

#include "boot/efi-format.h"
#include "boot/efi-log.h"
#include "boot/efi-string.h"
#include "boot/measure.h"

namespace corvane {

namespace {

void measure_into_image_pcr(iovec data, const char16_t *description, measured_flag *sections_measured) {
    bool measured = false;
    tpm_log_ipl_event(PCR_KERNEL_IMAGE, data, description, &measured);
    combine_measured_flag(sections_measured, measured);
}

} // namespace

iovec section_bytes(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_range &section) {
    ASSERT(loaded_image);

    if (!section_is_present(section))
        return {};
    return {pointer_to(address_of(loaded_image->ImageBase) + section.memory_offset), section.memory_size};
}

string8 pe_section_to_str8(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_range &section) {
    const iovec text = section_bytes(loaded_image, section);
    return duplicate_string8_n(static_cast<const char *>(text.iov_base), text.iov_len);
}

string16 pe_section_to_str16(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_range &section) {
    ASSERT(loaded_image);

    const iovec text = section_bytes(loaded_image, section);
    return iovec_is_set(text) ? xstrn8_to_16(static_cast<const char *>(text.iov_base), text.iov_len) : string16{};
}

iovec devicetree_bytes(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const uki_sections &sections) {
    const bool chosen = section_is_present(sections[UKI_SECTION_DTBAUTO]);
    return section_bytes(loaded_image, sections[chosen ? UKI_SECTION_DTBAUTO : UKI_SECTION_DTB]);
}

EFI_STATUS find_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile, uki_sections &sections) {
    const pe_section_header *table = nullptr;
    size_t n_table = 0;
    if (pe_section_table_from_base(image_bytes(loaded_image), &table, &n_table) != EFI_SUCCESS)
        return log_error(EFI_LOAD_ERROR, "Unable to locate PE section table: %m");

    const uint64_t base = address_of(loaded_image->ImageBase);
    if (pe_locate_profile_sections(table, n_table, PROFILE_BASE, base, sections) != EFI_SUCCESS)
        return log_error(EFI_NOT_FOUND, "Unable to locate embedded base PE sections: %m");

    // Profile 0 is the default, which an image without profiles need not have.
    if (profile != PROFILE_BASE && pe_locate_profile_sections(table, n_table, profile, base, sections) != EFI_SUCCESS &&
        profile != 0)
        return log_error(EFI_NOT_FOUND, "Unable to locate embedded per-profile PE sections: %m");

    if (!section_is_present(sections[UKI_SECTION_LINUX]))
        return log_error(EFI_NOT_FOUND, "Image lacks .linux section.");
    return EFI_SUCCESS;
}

void measure_profile(uint32_t profile, measured_flag *parameters_measured) {
    if (profile == 0)
        return;

    const string16 text = format_string16_new("%u", profile);
    bool measured = false;
    tpm_log_tagged_event(PCR_KERNEL_PARAMETERS, {text.get(), string16_size(text.get())}, PROFILE_TAGGED_EVENT_ID,
                         text.get(), &measured);
    combine_measured_flag(parameters_measured, measured);
}

void measure_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const uki_sections &sections,
                      measured_flag *sections_measured) {
    for (size_t i = 0; i < UKI_SECTION_COUNT; i++) {
        // .pcrsig signs the value of this very PCR, so it cannot go into it.
        if (i == UKI_SECTION_PCRSIG || !section_is_present(sections[i]))
            continue;

        const char *name = uki_section_names[i];
        const string16 description = xstrn8_to_16(name, SIZE_MAX);

        // The name with its NUL goes in before the contents: whoever predicts PCR 11 relies on this order.
        measure_into_image_pcr({name, string_length(name) + 1}, description.get(), sections_measured);
        measure_into_image_pcr(section_bytes(loaded_image, sections[i]), description.get(), sections_measured);
    }
}

} // namespace corvane
