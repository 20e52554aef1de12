#include "boot/part-discovery.h"

#include "boot/device-path-util.h"
#include "boot/efi/block-io.h"
#include "boot/efi/gpt.h"
#include "boot/util.h"
#include "fundamental/byte-reader.h"

namespace corvane {

namespace {

constexpr uint32_t MIN_BLOCK_SIZE = 512;
constexpr uint32_t GPT_REVISION = 0x00010000;
constexpr uint32_t MAX_ENTRIES = 1024;
constexpr uint64_t MAX_ENTRY_ARRAY_SIZE = uint64_t{16} << 20;

// What one copy of the partition table yields. Only after a bad copy is the next one worth a look.
enum class gpt_result : uint8_t { found, no_such_partition, invalid_header, bad_copy };

// Reads as many whole blocks as hold `size` bytes: a disk refuses anything less.
bool read_blocks(EFI_BLOCK_IO_PROTOCOL *block_io, EFI_LBA lba, size_t size, page_allocation *ret) {
    const EFI_BLOCK_IO_MEDIA *media = block_io->Media;
    size = round_up(size, max(media->BlockSize, MIN_BLOCK_SIZE));

    *ret = xmalloc_aligned_pages(AllocateMaxAddress, EfiLoaderData, size_to_pages(size), media->IoAlign, UINT64_MAX);
    return block_io->ReadBlocks(block_io, media->MediaId, lba, size, pointer_to(ret->addr)) == EFI_SUCCESS;
}

bool crc_matches(iovec data, uint32_t expected) {
    uint32_t crc = 0;
    return BS->CalculateCrc32(data.iov_base, data.iov_len, &crc) == EFI_SUCCESS && crc == expected;
}

// `h` is the start of a whole block.
bool verify_gpt(EFI_PARTITION_TABLE_HEADER *h, EFI_LBA lba) {
    ASSERT(h);

    if (compare_memory(h->Signature, "EFI PART", sizeof(h->Signature)) != 0 || h->HeaderSize < sizeof(*h) ||
        h->HeaderSize > MIN_BLOCK_SIZE || h->Revision != GPT_REVISION)
        return false;

    // The checksum covers its own field as zeros.
    const uint32_t header_crc = h->HeaderCRC32;
    h->HeaderCRC32 = 0;
    const bool intact = crc_matches({h, h->HeaderSize}, header_crc);
    h->HeaderCRC32 = header_crc;

    return intact && h->MyLBA == lba && h->SizeOfPartitionEntry > 0 &&
           h->SizeOfPartitionEntry % sizeof(EFI_PARTITION_ENTRY) == 0 && h->NumberOfPartitionEntries > 0 &&
           h->NumberOfPartitionEntries <= MAX_ENTRIES;
}

gpt_result find_entry(const EFI_GUID &type, byte_reader entries, uint64_t stride, HARDDRIVE_DEVICE_PATH *ret_node) {
    for (uint32_t i = 0; const auto *entry = entries.at<EFI_PARTITION_ENTRY>(i * stride); i++) {
        if (entry->PartitionTypeGUID != type || entry->EndingLBA < entry->StartingLBA)
            continue;

        *ret_node = {
            .Header = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH)},
            .PartitionNumber = i + 1,
            .PartitionStart = entry->StartingLBA,
            .PartitionSize = entry->EndingLBA - entry->StartingLBA + 1,
            .Signature = entry->UniquePartitionGUID,
            .MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER,
            .SignatureType = SIGNATURE_TYPE_GUID,
        };
        return gpt_result::found;
    }
    return gpt_result::no_such_partition;
}

// `ret_backup_lba` may be null.
gpt_result try_gpt(const EFI_GUID &type, EFI_BLOCK_IO_PROTOCOL *block_io, EFI_LBA lba, EFI_LBA *ret_backup_lba,
                   HARDDRIVE_DEVICE_PATH *ret_node) {
    ASSERT(block_io);
    ASSERT(block_io->Media);

    page_allocation header_pages;
    if (!read_blocks(block_io, lba, MIN_BLOCK_SIZE, &header_pages))
        return gpt_result::bad_copy;

    auto *header = pointer_to<EFI_PARTITION_TABLE_HEADER>(header_pages.addr);
    if (ret_backup_lba)
        *ret_backup_lba = header->AlternateLBA;
    if (!verify_gpt(header, lba))
        return gpt_result::invalid_header;

    // Anyone can write a header, and a refused allocation would halt the machine.
    const uint64_t array_size = uint64_t{header->SizeOfPartitionEntry} * header->NumberOfPartitionEntries;
    if (array_size > MAX_ENTRY_ARRAY_SIZE)
        return gpt_result::bad_copy;

    page_allocation entry_pages;
    if (!read_blocks(block_io, header->PartitionEntryLBA, array_size, &entry_pages))
        return gpt_result::bad_copy;

    const iovec entries{pointer_to(entry_pages.addr), array_size};
    if (!crc_matches(entries, header->PartitionEntryArrayCRC32))
        return gpt_result::bad_copy;

    return find_entry(type, byte_reader{entries}, header->SizeOfPartitionEntry, ret_node);
}

EFI_STATUS find_partition(const EFI_GUID &type, const EFI_DEVICE_PATH_PROTOCOL *disk_path,
                          HARDDRIVE_DEVICE_PATH *ret_node) {
    EFI_HANDLE disk = nullptr;
    EFI_STATUS err = locate_device_path<EFI_BLOCK_IO_PROTOCOL>(disk_path, &disk);
    if (err != EFI_SUCCESS)
        return err;

    // The firmware may have made a handle only for the partition that it booted from.
    BS->ConnectController(disk, nullptr, nullptr, /*Recursive=*/true);

    EFI_BLOCK_IO_PROTOCOL *block_io = nullptr;
    err = handle_protocol(disk, &block_io);
    if (err != EFI_SUCCESS)
        return err;

    const EFI_BLOCK_IO_MEDIA *media = block_io->Media;
    if (media->LogicalPartition || !media->MediaPresent || media->LastBlock <= 1)
        return EFI_NOT_FOUND;

    EFI_LBA backup_lba = 0;
    gpt_result result = try_gpt(type, block_io, 1, &backup_lba, ret_node);
    if (result == gpt_result::bad_copy && backup_lba != 0)
        result = try_gpt(type, block_io, backup_lba, nullptr, ret_node);
    if (result == gpt_result::bad_copy && backup_lba != media->LastBlock)
        result = try_gpt(type, block_io, media->LastBlock, nullptr, ret_node);
    return result == gpt_result::found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

const EFI_DEVICE_PATH_PROTOCOL *last_partition_node(const EFI_DEVICE_PATH_PROTOCOL *path) {
    const EFI_DEVICE_PATH_PROTOCOL *last = nullptr;
    for (const auto *node = path; !device_path_is_end(node); node = device_path_next_node(node))
        if (device_path_node_is(node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP))
            last = node;
    return last;
}

} // namespace

EFI_STATUS partition_open(const EFI_GUID &type, EFI_HANDLE device, file_handle *ret_root) {
    ASSERT(device);

    const EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
    EFI_STATUS err = handle_protocol(device, &path);
    if (err != EFI_SUCCESS)
        return err;

    const EFI_DEVICE_PATH_PROTOCOL *own_node = last_partition_node(path);
    if (!own_node)
        return EFI_NOT_FOUND;

    HARDDRIVE_DEVICE_PATH found_node{};
    err = find_partition(type, device_path_replace_node(path, own_node, nullptr).get(), &found_node);
    if (err != EFI_SUCCESS)
        return err;

    const device_path found_path = device_path_replace_node(path, own_node, &found_node.Header);
    EFI_HANDLE partition = nullptr;
    err = locate_device_path<EFI_BLOCK_IO_PROTOCOL>(found_path.get(), &partition);
    if (err != EFI_SUCCESS)
        return err;

    return open_root_volume(partition, ret_root);
}

} // namespace corvane
