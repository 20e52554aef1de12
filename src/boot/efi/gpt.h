// The GUID partition table (UEFI 2.10, section 5.3).
#pragma once

#include "boot/efi/base.h"

namespace corvane {

constexpr EFI_GUID EFI_PART_TYPE_EFI_SYSTEM_PART_GUID = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"_guid;

struct [[gnu::packed]] EFI_PARTITION_TABLE_HEADER {
    char Signature[8];
    uint32_t Revision;
    uint32_t HeaderSize;
    uint32_t HeaderCRC32;
    uint32_t Reserved;
    EFI_LBA MyLBA;
    EFI_LBA AlternateLBA;
    EFI_LBA FirstUsableLBA;
    EFI_LBA LastUsableLBA;
    EFI_GUID DiskGUID;
    EFI_LBA PartitionEntryLBA;
    uint32_t NumberOfPartitionEntries;
    uint32_t SizeOfPartitionEntry;
    uint32_t PartitionEntryArrayCRC32;
};
static_assert(sizeof(EFI_PARTITION_TABLE_HEADER) == 92);

struct [[gnu::packed]] EFI_PARTITION_ENTRY {
    EFI_GUID PartitionTypeGUID;
    EFI_GUID UniquePartitionGUID;
    EFI_LBA StartingLBA;
    EFI_LBA EndingLBA;
    uint64_t Attributes;
    char16_t PartitionName[36];
};
static_assert(sizeof(EFI_PARTITION_ENTRY) == 128);

} // namespace corvane
