#include "boot/smbios.h"

#include "boot/efi-string.h"
#include "fundamental/assertion.h"
#include "fundamental/byte-reader.h"

namespace corvane {

namespace {

constexpr uint8_t TYPE_OEM_STRINGS = 11;
constexpr uint8_t TYPE_END_OF_TABLE = 127;

struct [[gnu::packed]] smbios3_entry_point {
    static constexpr EFI_GUID guid = SMBIOS3_TABLE_GUID;
    static constexpr char expected_anchor[] = "_SM3_";

    char anchor[5];
    uint8_t checksum;
    uint8_t length;
    uint8_t versions[5];
    uint32_t table_size;
    uint64_t table_address;
};
static_assert(sizeof(smbios3_entry_point) == 0x18);

struct [[gnu::packed]] smbios2_entry_point {
    static constexpr EFI_GUID guid = SMBIOS_TABLE_GUID;
    static constexpr char expected_anchor[] = "_SM_";

    char anchor[4];
    uint8_t checksum;
    uint8_t length;
    uint8_t versions_and_second_anchor[16];
    uint16_t table_size;
    uint32_t table_address;
    uint16_t n_structures;
    uint8_t bcd_revision;
};
static_assert(sizeof(smbios2_entry_point) == 0x1f);

template <typename EntryPoint>
bool table_from_entry_point(iovec *ret) {
    const auto *entry = static_cast<const EntryPoint *>(find_configuration_table(EntryPoint::guid));
    if (!entry || compare_memory(entry->anchor, EntryPoint::expected_anchor, sizeof(entry->anchor)) != 0 ||
        entry->length > sizeof(EntryPoint))
        return false;

    *ret = {pointer_to(entry->table_address), entry->table_size};
    return true;
}

// Empty if there is no table.
byte_reader structure_table() {
    iovec table{};
    if (!table_from_entry_point<smbios3_entry_point>(&table))
        table_from_entry_point<smbios2_entry_point>(&table);
    return iovec_is_set(table) ? byte_reader{table} : byte_reader{};
}

// What follows a string set. Every set, also an empty one, ends at the first two NULs in a row.
byte_reader skip_strings(byte_reader strings) {
    for (size_t offset = 0; const auto *pair = strings.at<char>(offset, 2); offset++)
        if (pair[0] == 0 && pair[1] == 0)
            return strings.window(offset + 2);
    return {};
}

// Takes the next string off a set; null at the set's end.
const char *take_string(byte_reader *strings) {
    const char *s = strings->string_at(0);
    if (!s || s[0] == 0)
        return nullptr;

    *strings = strings->window(string_length(s) + 1);
    return s;
}

} // namespace

const smbios_header *smbios_find_structure(uint8_t type, size_t min_length, size_t *ret_left) {
    *ret_left = 0;

    byte_reader rest = structure_table();
    while (const auto *header = rest.at<smbios_header>(0)) {
        if (header->type == TYPE_END_OF_TABLE || header->length > rest.size())
            return nullptr;

        if (header->type == type) {
            if (header->length < min_length)
                return nullptr;
            *ret_left = rest.size();
            return header;
        }
        rest = skip_strings(rest.window(header->length));
    }
    return nullptr;
}

const char *smbios_get_string(const smbios_header *header, size_t number, size_t left) {
    ASSERT(left >= header->length);

    byte_reader strings = byte_reader{{header, left}}.window(header->length);
    for (size_t i = 1; const char *s = take_string(&strings); i++)
        if (i == number)
            return s;
    return nullptr;
}

const char *smbios_find_oem_string(const char *prefix) {
    constexpr size_t STRINGS_OFFSET = sizeof(smbios_header) + 1; // behind the count of strings

    size_t left = 0;
    const smbios_header *type11 = smbios_find_structure(TYPE_OEM_STRINGS, STRINGS_OFFSET, &left);
    if (!type11)
        return nullptr;
    ASSERT_AS(left >= type11->length, "left >= type11->header.length");

    const size_t prefix_length = string_length(prefix);
    byte_reader strings = byte_reader{{type11, left}}.window(STRINGS_OFFSET, left - type11->length);
    while (const char *s = take_string(&strings))
        if (compare_string8_n(s, prefix, prefix_length) == 0)
            return s + prefix_length;
    return nullptr;
}

} // namespace corvane
