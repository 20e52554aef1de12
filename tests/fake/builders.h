// Inputs for the stub, built byte by byte from the offsets of the public formats and not from the stub's own records.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace corvane::fake {

using bytes = std::string;

template <typename T>
bytes le(T value) {
    return {reinterpret_cast<const char *>(&value), sizeof(value)};
}

inline bytes be(uint32_t value) {
    return le(__builtin_bswap32(value));
}

template <typename T>
T get(const bytes &data, size_t offset) {
    T value;
    memcpy(&value, data.substr(offset, sizeof(T)).append(sizeof(T), 0).data(), sizeof(T));
    return value;
}

struct patch {
    size_t offset;
    bytes value;
};
bytes patched(bytes data, const std::vector<patch> &patches);

bytes padded(bytes data, size_t unit);
bytes from_hex(const std::string &hex);
bytes guid(const std::string &text);
bytes sha1(const bytes &data);
bytes sha256(const bytes &data);
uint32_t crc(const bytes &data);

// Each character of `text` becomes one unit, and back; units that are not ASCII come back as \uXXXX.
std::u16string widen(const std::string &text);
std::string narrow(const std::u16string &text);

// As the firmware stores text: UTF-16 with the NUL.
bytes utf16(const std::string &text);

// ---- PE files ----

struct section {
    std::string name;
    bytes contents;
    size_t memory_size = 0; // 0 for the size of the contents
    uint32_t flags = 0x40000040;
};
using sections = std::vector<section>;

// Where things are in the files built here. The first section begins at 0x1000, and file offsets equal addresses.
enum pe_offset : size_t {
    PE_LFANEW = 0x3c,
    PE_SIGNATURE = 0x40,
    PE_MACHINE = 0x44,
    PE_N_SECTIONS = 0x46,
    PE_OPTIONAL_SIZE = 0x54,
    PE_MAGIC = 0x58,
    PE_ENTRY = 0x68,
    PE_IMAGE_VERSION = 0x84,
    PE_IMAGE_SIZE = 0x90,
    PE_DLL_FLAGS = 0x9e,
    PE_N_DIRECTORIES = 0xc4,
    PE_RELOCATION_SIZE = 0xf4,
    PE_SECTION_TABLE = 0x148,
};
enum section_field : size_t {
    VIRTUAL_SIZE = 8,
    VIRTUAL_ADDRESS = 12,
    RAW_SIZE = 16,
    RAW_POINTER = 20,
    RELOCATIONS = 24
};

constexpr size_t section_header(size_t index, size_t field) {
    return PE_SECTION_TABLE + 40 * index + field;
}

bytes pe_file(const sections &);

// Can be started all three ways. Its sections are .text at 0x1000, .data at 0x2000, .bss at 0x3000, and .compat at
// 0x4000 if it has one. The PE entry is at 0x1002, the handover entry at 0x810.
bytes kernel_file(const bytes &compat = "");
bytes compat_record(uint8_t type, uint8_t size, uint16_t machine, uint32_t entry);

// ---- Other formats ----

// (path, mode, contents); no contents make a directory.
struct cpio_entry {
    std::string path;
    uint32_t mode;
    std::optional<bytes> contents;
};
bytes cpio_archive(const std::vector<cpio_entry> &);

// In the strings block, "model" is at 0 and "compatible" at 6.
bytes fdt_property(uint32_t name_offset, const bytes &value);
bytes fdt_from_structure(const bytes &structure);
bytes fdt(const std::string &compatible);

struct hwid {
    bytes chid;
    std::string compatible;
    uint32_t kind = 1;
};
bytes hwids_section(const std::vector<hwid> &);

// The hardware ID of these fields, joined by "&" already.
bytes chid_of(const std::string &name);

// `formatted` is what follows the four bytes of the header.
bytes smbios_structure(uint8_t type, const bytes &formatted, const std::vector<std::string> &strings);
bytes smbios_oem_strings(const std::vector<std::string> &);
bytes smbios_system(const std::string &manufacturer, const std::string &family, const std::string &product,
                    const std::string &sku);

struct bmp_layout {
    uint32_t width, height;
    uint16_t depth;
    bytes rows;
    bytes masks = {}; // lengthen the info header
    bytes palette = {};
    uint32_t colours_used = 0;
    uint32_t compression = 0;
};
bytes bmp_file(const bmp_layout &);

bytes path_node(uint8_t type, uint8_t subtype, const bytes &data);
bytes file_node(const std::string &name);
bytes partition_node(uint32_t number, uint64_t start, uint64_t size, const bytes &signature, uint8_t kind = 2);
bytes end_node();

bytes gpt_entry(const bytes &type, const bytes &unique, uint64_t first, uint64_t last);

// The patches are applied before the header's checksum is computed.
bytes gpt_header(uint64_t own_lba, uint64_t other_lba, uint64_t entries_lba, const bytes &entries,
                 const std::vector<patch> &patches = {});

} // namespace corvane::fake
