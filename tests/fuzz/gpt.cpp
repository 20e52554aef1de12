// The partition table: one byte of options, the primary header, the backup header, and the entries of both.
#include "fuzz/harness.h"

#include "boot/efi/gpt.h"
#include "boot/part-discovery.h"

namespace corvane::fake {

namespace {

constexpr size_t HEADER_SIZE = 92;

// The fuzzer would never guess a checksum.
bytes with_checksums(const bytes &header, const bytes &entries, bool entries_too) {
    const uint64_t array_size = uint64_t{get<uint32_t>(header, 80)} * get<uint32_t>(header, 84);
    std::vector<patch> fields{{0, header}, {16, le<uint32_t>(0)}};
    if (entries_too && array_size < 0x10000)
        fields.push_back({88, le(crc((entries + bytes(array_size, 0)).substr(0, array_size)))});
    return gpt_header(0, 0, 0, "", fields);
}

} // namespace

std::vector<bytes> fuzz_seeds() {
    const bytes entries = machine::gpt_entries().substr(0, 3 * 128);
    const bytes tables = gpt_header(1, 999, 2, entries) + gpt_header(999, 1, 2, entries) + entries;
    return {'\0' + tables, '\7' + tables};
}

void fuzz_one(machine &m, const bytes &input) {
    if (input.size() < 1 + 2 * HEADER_SIZE)
        return;

    const bytes entries = input.substr(1 + 2 * HEADER_SIZE);
    m.boot_disk->extents = {{1, with_checksums(input.substr(1, HEADER_SIZE), entries, input[0] & 1)},
                            {999, with_checksums(input.substr(1 + HEADER_SIZE, HEADER_SIZE), entries, true)},
                            {2, entries}};
    m.boot_disk->media.BlockSize = input[0] & 2 ? 4096 : 512;
    m.boot_disk->media.IoAlign = input[0] & 4 ? 8192 : 0;

    // Whoever writes the disk must not be able to halt a machine that has this much memory.
    m.largest_allocation = 17 << 20;
    try {
        file_handle root;
        partition_open(EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, m.boot_device, &root);
    } catch (halted) {
        misuse("halted: " + m.console);
    }
}

} // namespace corvane::fake
