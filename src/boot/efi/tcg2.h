// TCG EFI Protocol for TPM 2.0, and the event types of the TCG PC Client Platform Firmware Profile.
#pragma once

#include "boot/efi/base.h"

namespace corvane {

constexpr uint32_t EV_EVENT_TAG = 6;
constexpr uint32_t EV_IPL = 13;

struct EFI_TCG2_VERSION {
    uint8_t Major;
    uint8_t Minor;
};

struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
    uint8_t Size;
    EFI_TCG2_VERSION StructureVersion;
    EFI_TCG2_VERSION ProtocolVersion;
    uint32_t HashAlgorithmBitmap;
    uint32_t SupportedEventLogs;
    BOOLEAN TPMPresentFlag;
    uint16_t MaxCommandSize;
    uint16_t MaxResponseSize;
    uint32_t ManufacturerID;
    uint32_t NumberOfPcrBanks;
    uint32_t ActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 16);
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 36);

// The event data follows; Size counts it too.
struct [[gnu::packed]] EFI_TCG2_EVENT {
    uint32_t Size;
    uint32_t HeaderSize = 14;
    uint16_t HeaderVersion = 1;
    uint32_t PCRIndex;
    uint32_t EventType;
};
static_assert(sizeof(EFI_TCG2_EVENT) == 18);

// How the data of an EV_EVENT_TAG event begins; taggedEventData follows.
struct [[gnu::packed]] TCG_PCClientTaggedEvent {
    uint32_t taggedEventID;
    uint32_t taggedEventDataSize;
};

struct EFI_TCG2_PROTOCOL {
    static constexpr EFI_GUID guid = "607f766c-7455-42be-930b-e4d76db2720f"_guid;

    EFI_STATUS(EFIAPI *GetCapability)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_BOOT_SERVICE_CAPABILITY *);
    void *GetEventLog;
    EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_TCG2_PROTOCOL *This, uint64_t Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                           uint64_t DataToHashLen, const EFI_TCG2_EVENT *);
    void *SubmitCommand;
    EFI_STATUS(EFIAPI *GetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, uint32_t *ActivePcrBanks); // since version 1.1
};
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetActivePcrBanks) == 32);

} // namespace corvane
