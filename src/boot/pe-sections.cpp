#include "boot/pe-sections.h"

#include "boot/chid.h"
#include "boot/devicetree.h"
#include "boot/efi-log.h"

namespace corvane {

namespace {

bool is_dtbauto(const char *name) {
    return pe_section_name_equal(name, ".dtbauto");
}

bool is_profile(const pe_section_header *header) {
    return pe_section_name_equal(header->Name, ".profile");
}

// `device` is the entry of `hwids` that describes this machine, or null.
bool pe_use_this_dtb(iovec dtb, iovec hwids, const hwids_device_entry *device, size_t position) {
    ASSERT_AS(dtb.iov_base, "dtb");

    if (const void *firmware_dtb = find_configuration_table(EFI_DTB_TABLE_GUID))
        if (const char *compatible = devicetree_get_compatible(firmware_dtb))
            return devicetree_match_by_compatible(dtb, compatible) == EFI_SUCCESS;

    if (!device || hwids_entry_kind(device) != HWIDS_KIND_DEVICETREE || device->compatible_offset == 0)
        return false;

    const char *compatible = byte_reader{hwids}.string_at(device->compatible_offset);
    if (!compatible)
        return false;

    const EFI_STATUS err = devicetree_match_by_compatible(dtb, compatible);
    if (err == EFI_INVALID_PARAMETER)
        log_error(err, "Found bad DT blob in PE section %zu", position);
    return err == EFI_SUCCESS;
}

// An .efifw section would have to be named by a firmware entry of .hwids, and chid_match never yields one.
constexpr bool pe_use_this_firmware() {
    return false;
}

void pe_locate_sections_internal(const pe_section_header *section_table, size_t n_section_table,
                                 const char *const names[], uint64_t validate_base, iovec hwids,
                                 const hwids_device_entry *device, pe_section_range sections[]) {
    ASSERT(section_table || n_section_table == 0);

    const auto acceptable = [&](const pe_section_header &header, size_t position) {
        if (uint64_t{header.VirtualAddress} + header.VirtualSize > UINT64_MAX - validate_base)
            return false;

        if (is_dtbauto(header.Name)) {
            const iovec dtb{pointer_to(validate_base + header.VirtualAddress), header.VirtualSize};
            return validate_base != 0 && pe_use_this_dtb(dtb, hwids, device, position);
        }
        return !pe_section_name_equal(header.Name, ".efifw") || pe_use_this_firmware();
    };

    for (size_t i = 0; names[i]; i++)
        for (size_t position = 0; position < n_section_table; position++) {
            const pe_section_header &header = section_table[position];
            if (pe_section_name_equal(header.Name, names[i]) && acceptable(header, position)) {
                sections[i] = {
                    .memory_size = header.VirtualSize,
                    .memory_offset = header.VirtualAddress,
                    .file_size = min(header.VirtualSize, header.SizeOfRawData),
                    .file_offset = header.PointerToRawData,
                };
                break;
            }
        }
}

bool wants_dtbauto(const char *const names[]) {
    for (size_t i = 0; names[i]; i++)
        if (is_dtbauto(names[i]))
            return true;
    return false;
}

// Empty if there is none.
iovec find_hwids(const pe_section_header *section_table, size_t n_section_table, uint64_t validate_base) {
    constexpr const char *NAMES[] = {".hwids", nullptr};

    pe_section_range hwids{};
    pe_locate_sections_internal(section_table, n_section_table, NAMES, validate_base, {}, nullptr, &hwids);
    return {pointer_to(validate_base + hwids.memory_offset), hwids.memory_size};
}

// The first .profile header from `from` on, or `end`.
const pe_section_header *next_profile(const pe_section_header *from, const pe_section_header *end) {
    while (from < end && !is_profile(from))
        from++;
    return from;
}

size_t pe_section_table_find_profile_length(const pe_section_header *section_table, size_t n_section_table,
                                            const pe_section_header *start) {
    ASSERT(n_section_table > 0);
    ASSERT(start >= section_table);
    ASSERT(start < section_table + n_section_table);
    ASSERT(is_profile(start));

    return static_cast<size_t>(next_profile(start + 1, section_table + n_section_table) - start);
}

} // namespace

void pe_locate_sections(const pe_section_header *section_table, size_t n_section_table, const char *const names[],
                        uint64_t validate_base, pe_section_range sections[]) {
    iovec hwids{};
    const hwids_device_entry *device = nullptr;

    if (wants_dtbauto(names)) {
        ASSERT(validate_base != 0);

        // Hardware IDs are for machines whose firmware has no devicetree to say what they are.
        if (!find_configuration_table(EFI_DTB_TABLE_GUID))
            hwids = find_hwids(section_table, n_section_table, validate_base);
    }

    if (iovec_is_set(hwids)) {
        const EFI_STATUS err = chid_match(hwids, &device);
        if (err != EFI_SUCCESS)
            log_at(err == EFI_NOT_FOUND ? LOG_DEBUG : LOG_ERR, err,
                   "HWID matching failed, no DT blob will be selected: %m");
    }

    pe_locate_sections_internal(section_table, n_section_table, names, validate_base, hwids, device, sections);
}

EFI_STATUS pe_locate_profile_sections(const pe_section_header *section_table, size_t n_section_table, uint32_t profile,
                                      uint64_t validate_base, pe_section_range sections[]) {
    ASSERT(section_table || n_section_table == 0);
    if (!section_table)
        return EFI_NOT_FOUND;

    const pe_section_header *end = section_table + n_section_table;
    const pe_section_header *start = next_profile(section_table, end);

    if (profile == PROFILE_BASE) {
        ASSERT(n_section_table > 0);
        const auto base_length = static_cast<size_t>(start - section_table);
        pe_locate_sections(section_table, base_length, uki_section_names, validate_base, sections);
        return EFI_SUCCESS;
    }

    for (uint32_t i = 0; i < profile && start < end; i++)
        start = next_profile(start + 1, end);
    if (start == end)
        return EFI_NOT_FOUND;

    const size_t length = pe_section_table_find_profile_length(section_table, n_section_table, start);
    pe_locate_sections(start, length, uki_section_names, validate_base, sections);
    return EFI_SUCCESS;
}

EFI_STATUS pe_memory_locate_sections(iovec image, const char *const names[], pe_section_range sections[]) {
    ASSERT_AS(image.iov_base, "base");

    const pe_section_header *section_table = nullptr;
    size_t n_section_table = 0;
    const EFI_STATUS err = pe_section_table_from_base(image, &section_table, &n_section_table);
    if (err != EFI_SUCCESS)
        return err;

    // The image comes from the boot volume, and its sections are about to be read.
    for (const pe_section_header *header = section_table; header < section_table + n_section_table; header++)
        if (header->VirtualSize > 0 && !byte_reader{image}.at<uint8_t>(header->VirtualAddress, header->VirtualSize))
            return EFI_LOAD_ERROR;

    pe_locate_sections(section_table, n_section_table, names, address_of(image.iov_base), sections);
    return EFI_SUCCESS;
}

} // namespace corvane
