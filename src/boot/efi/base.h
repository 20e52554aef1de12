// Basic types and status codes (UEFI 2.10, section 2.3 and appendices A and D).
#pragma once

#include <stddef.h>
#include <stdint.h>

// The firmware's calling convention, spelt out so that it also holds where it is not the compiler's default.
#define EFIAPI __attribute__((ms_abi))

namespace corvane {

using BOOLEAN = uint8_t;
using EFI_HANDLE = void *;
using EFI_LBA = uint64_t;
using EFI_PHYSICAL_ADDRESS = uint64_t;
using EFI_STATUS = uint64_t;

constexpr size_t EFI_PAGE_SIZE = 4096;

constexpr EFI_STATUS EFI_ERROR_BIT = 1ULL << 63;

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFI_ERROR_BIT | 8;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr EFI_STATUS EFI_VOLUME_FULL = EFI_ERROR_BIT | 11;
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr EFI_STATUS EFI_ALREADY_STARTED = EFI_ERROR_BIT | 20;
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EFI_ERROR_BIT | 24;
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;

struct EFI_GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];

    friend constexpr bool operator==(EFI_GUID, EFI_GUID) = default;
};
static_assert(sizeof(EFI_GUID) == 16);

// A GUID in the form in which the standards print it. A malformed one does not compile.
consteval EFI_GUID operator""_guid(const char *text, size_t length) {
    if (length != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        __builtin_trap();

    const auto hex = [text](size_t start, size_t digits) {
        uint32_t value = 0;
        for (const char *c = text + start; c < text + start + digits; c++) {
            if ((*c < '0' || *c > '9') && (*c < 'a' || *c > 'f'))
                __builtin_trap();
            value = value * 16 + static_cast<uint32_t>(*c <= '9' ? *c - '0' : *c - 'a' + 10);
        }
        return value;
    };

    EFI_GUID guid{hex(0, 8), static_cast<uint16_t>(hex(9, 4)), static_cast<uint16_t>(hex(14, 4)), {}};
    for (size_t i = 0; i < 8; i++)
        guid.Data4[i] = static_cast<uint8_t>(hex((i < 2 ? 19 : 20) + 2 * i, 2));
    return guid;
}

struct EFI_TIME {
    uint16_t Year;
    uint8_t Month;
    uint8_t Day;
    uint8_t Hour;
    uint8_t Minute;
    uint8_t Second;
    uint8_t Pad1;
    uint32_t Nanosecond;
    int16_t TimeZone;
    uint8_t Daylight;
    uint8_t Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

// NOLINTNEXTLINE(performance-enum-size): the firmware fixes the width
enum EFI_ALLOCATE_TYPE : uint32_t {
    AllocateAnyPages = 0,
    AllocateMaxAddress = 1,
    AllocateAddress = 2,
};

// NOLINTNEXTLINE(performance-enum-size): the firmware fixes the width
enum EFI_MEMORY_TYPE : uint32_t {
    EfiLoaderCode = 1,
    EfiLoaderData = 2,
    EfiACPIReclaimMemory = 9,
};

} // namespace corvane
