// The measurement registers of a confidential guest (UEFI 2.10, chapter 38).
#pragma once

#include "boot/efi/base.h"

namespace corvane {

constexpr uint32_t EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 0x2;

struct EFI_CC_BOOT_SERVICE_CAPABILITY {
    uint8_t Size;
    uint8_t StructureVersion[2];
    uint8_t ProtocolVersion[2];
    uint32_t HashAlgorithmBitmap;
    uint32_t SupportedEventLogs;
    uint8_t CcType[2];
};
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12);
static_assert(sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY) == 20);

// The event data follows; Size counts it too.
struct [[gnu::packed]] EFI_CC_EVENT {
    uint32_t Size;
    uint32_t HeaderSize = 14;
    uint16_t HeaderVersion = 1;
    uint32_t MrIndex;
    uint32_t EventType;
};
static_assert(sizeof(EFI_CC_EVENT) == 18);

struct EFI_CC_MEASUREMENT_PROTOCOL {
    static constexpr EFI_GUID guid = "96751a3d-72f4-41a6-a794-ed5d0e67ae6b"_guid;

    EFI_STATUS(EFIAPI *GetCapability)(EFI_CC_MEASUREMENT_PROTOCOL *This, EFI_CC_BOOT_SERVICE_CAPABILITY *);
    void *GetEventLog;
    EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL *This, uint64_t Flags,
                                           EFI_PHYSICAL_ADDRESS DataToHash, uint64_t DataToHashLen,
                                           const EFI_CC_EVENT *);
    EFI_STATUS(EFIAPI *MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL *This, uint32_t PcrIndex, uint32_t *MrIndex);
};
static_assert(sizeof(EFI_CC_MEASUREMENT_PROTOCOL) == 32);

} // namespace corvane
