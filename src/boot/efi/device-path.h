// UEFI 2.10, chapter 10. Nodes follow each other without alignment.
#pragma once

#include "boot/efi/base.h"

namespace corvane {

constexpr uint8_t HARDWARE_DEVICE_PATH = 0x01;
constexpr uint8_t HW_MEMMAP_DP = 0x03;

constexpr uint8_t MESSAGING_DEVICE_PATH = 0x03;
constexpr uint8_t MSG_URI_DP = 0x18;

constexpr uint8_t MEDIA_DEVICE_PATH = 0x04;
constexpr uint8_t MEDIA_HARDDRIVE_DP = 0x01;
constexpr uint8_t MEDIA_VENDOR_DP = 0x03;
constexpr uint8_t MEDIA_FILEPATH_DP = 0x04;

constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7f;
constexpr uint8_t END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
constexpr uint8_t END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

struct [[gnu::packed]] EFI_DEVICE_PATH_PROTOCOL {
    static constexpr EFI_GUID guid = "09576e91-6d3f-11d2-8e39-00a0c969723b"_guid;

    uint8_t Type;
    uint8_t SubType;
    uint16_t Length;
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

constexpr EFI_DEVICE_PATH_PROTOCOL END_ENTIRE_NODE{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4};

struct [[gnu::packed]] MEMMAP_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    EFI_MEMORY_TYPE MemoryType;
    EFI_PHYSICAL_ADDRESS StartingAddress;
    EFI_PHYSICAL_ADDRESS EndingAddress;
};
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24);

struct [[gnu::packed]] VENDOR_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);

constexpr uint8_t MBR_TYPE_EFI_PARTITION_TABLE_HEADER = 2;
constexpr uint8_t SIGNATURE_TYPE_GUID = 2;

struct [[gnu::packed]] HARDDRIVE_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    uint32_t PartitionNumber;
    uint64_t PartitionStart;
    uint64_t PartitionSize;
    EFI_GUID Signature; // a GUID only with SIGNATURE_TYPE_GUID
    uint8_t MBRType;
    uint8_t SignatureType;
};
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42);

} // namespace corvane
