#include "fake/builders.h"

#include <algorithm>
#include <openssl/sha.h>
#include <zlib.h>

namespace corvane::fake {

using namespace std::string_literals;

namespace {

const uint8_t *unsigned_data(const bytes &data) {
    return reinterpret_cast<const uint8_t *>(data.data());
}

bytes le32(size_t value) {
    return le(static_cast<uint32_t>(value));
}

// From network byte order to the firmware's.
bytes swap_uuid(bytes uuid) {
    std::reverse(&uuid[0], &uuid[4]);
    std::reverse(&uuid[4], &uuid[6]);
    std::reverse(&uuid[6], &uuid[8]);
    return uuid;
}

} // namespace

bytes patched(bytes data, const std::vector<patch> &patches) {
    for (const patch &p : patches)
        data.replace(p.offset, p.value.size(), p.value);
    return data;
}

bytes padded(bytes data, size_t unit) {
    data.resize((data.size() + unit - 1) / unit * unit);
    return data;
}

bytes from_hex(const std::string &hex) {
    bytes data;
    for (size_t i = 0; i < hex.size(); i += 2) {
        i = hex.find_first_not_of(" -", i);
        data += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return data;
}

bytes guid(const std::string &text) {
    return swap_uuid(from_hex(text));
}

bytes sha1(const bytes &data) {
    uint8_t digest[20];
    return {reinterpret_cast<char *>(SHA1(unsigned_data(data), data.size(), digest)), sizeof(digest)};
}

bytes sha256(const bytes &data) {
    uint8_t digest[32];
    return {reinterpret_cast<char *>(SHA256(unsigned_data(data), data.size(), digest)), sizeof(digest)};
}

uint32_t crc(const bytes &data) {
    return crc32(0, unsigned_data(data), data.size());
}

std::u16string widen(const std::string &text) {
    return {unsigned_data(text), unsigned_data(text) + text.size()};
}

std::string narrow(const std::u16string &text) {
    std::string result;
    for (const char16_t unit : text) {
        char escaped[8];
        if (unit < 0x80)
            result += static_cast<char>(unit);
        else
            result.append(escaped, snprintf(escaped, sizeof(escaped), "\\u%04x", unit));
    }
    return result;
}

bytes utf16(const std::string &text) {
    const std::u16string wide = widen(text);
    return {reinterpret_cast<const char *>(wide.c_str()), 2 * (wide.size() + 1)};
}

bytes pe_file(const sections &list) {
    bytes file(0x1000, 0);
    size_t address = 0x1000;
    for (size_t i = 0; i < list.size(); i++) {
        const section &s = list[i];
        const size_t size = s.memory_size ? s.memory_size : s.contents.size();
        const bytes header = bytes(s.name).append(8 - s.name.size(), 0) + le32(size) + le32(address) +
                             le32(s.contents.size()) + le32(address) + bytes(12, 0) + le(s.flags);
        file.replace(section_header(i, 0), header.size(), header);
        file.resize(address);
        file += s.contents;
        address += (size + 0xfff) & ~size_t{0xfff};
    }

    return patched(file, {{0, "MZ"},
                          {PE_LFANEW, le32(PE_SIGNATURE)},
                          {PE_SIGNATURE, "PE"},
                          {PE_MACHINE, le<uint16_t>(0x8664)},
                          {PE_N_SECTIONS, le<uint16_t>(list.size())},
                          {PE_OPTIONAL_SIZE, le<uint16_t>(240)},
                          {PE_MAGIC, le<uint16_t>(0x20b)},
                          {PE_IMAGE_SIZE, le32(address)},
                          {PE_N_DIRECTORIES, le32(16)}});
}

bytes kernel_file(const bytes &compat) {
    sections list{{".text", "kernel code", 0x1000, 0x60000020},
                  {".data", "kernel data", 0x800, 0xc0000040},
                  {".bss", "", 0x1000, 0xc0000080}};
    if (!compat.empty())
        list.push_back({".compat", compat});

    return patched(pe_file(list), {{PE_ENTRY, le32(0x1002)},
                                   {PE_IMAGE_VERSION, "\1"},
                                   {PE_DLL_FLAGS, le<uint16_t>(0x100)},
                                   {0x1f1, "\2"},
                                   {0x1fe, "\x55\xaa\xeb\x6aHdrS\x0f\x02"},
                                   {0x234, "\1"},
                                   {0x236, "\x0a"},
                                   {0x238, le32(2047)},
                                   {0x264, le32(0x10) + "more"}});
}

bytes compat_record(uint8_t type, uint8_t size, uint16_t machine, uint32_t entry) {
    return le(type) + le(size) + le(machine) + le(entry);
}

bytes cpio_archive(const std::vector<cpio_entry> &entries) {
    const auto record = [](const char *format, size_t inode, uint32_t mode, const std::string &path,
                           const bytes &data) {
        char header[111];
        snprintf(header, sizeof(header), format, inode, mode, 0, 0, 1, 0, data.size(), 0, 0, 0, 0, path.size() + 1, 0);
        return padded(header + path + '\0', 4) + padded(data, 4);
    };

    bytes archive;
    for (size_t i = 0; i < entries.size(); i++)
        archive += record("070701%08zx%08x%08x%08x%08x%08x%08zx%08x%08x%08x%08x%08zx%08x", i + 1,
                          entries[i].mode | (entries[i].contents ? 0100000 : 040000), entries[i].path,
                          entries[i].contents.value_or(""));
    return archive + record("070701%08zX%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X", 0, 0, "TRAILER!!!", "");
}

bytes fdt_property(uint32_t name_offset, const bytes &value) {
    return be(3) + be(value.size()) + be(name_offset) + padded(value, 4);
}

bytes fdt_from_structure(const bytes &structure) {
    const bytes strings = "model\0compatible\0"s;
    const uint32_t strings_offset = 56 + structure.size();
    return be(0xd00dfeed) + be(strings_offset + strings.size()) + be(56) + be(strings_offset) + be(40) + be(17) +
           be(16) + be(0) + be(strings.size()) + be(structure.size()) + bytes(16, 0) + structure + strings;
}

bytes fdt(const std::string &compatible) {
    return fdt_from_structure(be(1) + be(0) + fdt_property(0, "model\0"s) + be(4) +
                              fdt_property(6, compatible + "\0generic\0"s) + be(2) + be(9));
}

bytes hwids_section(const std::vector<hwid> &entries) {
    bytes table, strings;
    for (const hwid &entry : entries) {
        table += le32(entry.kind << 28 | 28) + entry.chid + le32(0) + le32(28 * (entries.size() + 1) + strings.size());
        strings += entry.compatible + '\0';
    }
    return table + bytes(28, 0) + strings;
}

bytes chid_of(const std::string &name) {
    bytes uuid = sha1(from_hex("70ffd812-4c7f-4c7d-0000-000000000000") + utf16(name).substr(0, 2 * name.size()));
    uuid[6] = static_cast<char>((uuid[6] & 0x0f) | 0x50);
    uuid[8] = static_cast<char>((uuid[8] & 0x3f) | 0x80);
    return swap_uuid(uuid.substr(0, 16));
}

bytes smbios_structure(uint8_t type, const bytes &formatted, const std::vector<std::string> &strings) {
    bytes data = le(type) + le<uint8_t>(4 + formatted.size()) + le<uint16_t>(0) + formatted;
    for (const std::string &s : strings)
        data += s + '\0';
    return data + bytes(strings.empty() ? 2 : 1, 0);
}

bytes smbios_oem_strings(const std::vector<std::string> &strings) {
    return smbios_structure(11, le<uint8_t>(strings.size()), strings);
}

bytes smbios_system(const std::string &manufacturer, const std::string &family, const std::string &product,
                    const std::string &sku) {
    return smbios_structure(1, "\1\2" + bytes(19, 0) + "\3\4", {manufacturer, product, sku, family});
}

bytes bmp_file(const bmp_layout &l) {
    const size_t offset = 54 + l.masks.size() + l.palette.size();
    return "BM" + le32(offset + l.rows.size()) + le32(0) + le32(offset) + le32(40 + l.masks.size()) + le(l.width) +
           le(l.height) + le<uint16_t>(1) + le(l.depth) + le(l.compression) + bytes(12, 0) + le(l.colours_used) +
           le32(0) + l.masks + l.palette + l.rows;
}

bytes path_node(uint8_t type, uint8_t subtype, const bytes &data) {
    return le(type) + le(subtype) + le<uint16_t>(4 + data.size()) + data;
}

bytes file_node(const std::string &name) {
    return path_node(4, 4, utf16(name));
}

bytes partition_node(uint32_t number, uint64_t start, uint64_t size, const bytes &signature, uint8_t kind) {
    return path_node(4, 1, le(number) + le(start) + le(size) + signature + le(kind) + le(kind));
}

bytes end_node() {
    return path_node(0x7f, 0xff, "");
}

bytes gpt_entry(const bytes &type, const bytes &unique, uint64_t first, uint64_t last) {
    return padded(type + unique + le(first) + le(last), 128);
}

bytes gpt_header(uint64_t own_lba, uint64_t other_lba, uint64_t entries_lba, const bytes &entries,
                 const std::vector<patch> &patches) {
    const bytes header =
        patched("EFI PART" + le32(0x10000) + le32(92) + bytes(8, 0) + le(own_lba) + le(other_lba) + bytes(32, 0) +
                    le(entries_lba) + le32(entries.size() / 128) + le32(128) + le(crc(entries)),
                patches);
    return patched(header, {{16, le(crc(padded(header, 1024).substr(0, get<uint32_t>(header, 12))))}});
}

} // namespace corvane::fake
