// The headers of PE/COFF images: the stub's own, an add-on's and the kernel's. An image is given with its length,
// and nothing outside it is read.
#pragma once

#include "boot/efi/base.h"
#include "fundamental/byte-reader.h"

namespace corvane {

constexpr uint16_t IMAGE_FILE_MACHINE_UNKNOWN = 0;
constexpr uint16_t IMAGE_FILE_MACHINE_AMD64 = 0x8664;

constexpr uint32_t IMAGE_SCN_CNT_CODE = 0x00000020;
constexpr uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;

struct [[gnu::packed]] pe_dos_header {
    char e_magic[2];
    uint8_t unused[58];
    uint32_t e_lfanew;
};
static_assert(sizeof(pe_dos_header) == 64);

struct [[gnu::packed]] pe_header {
    char Signature[4];

    uint16_t Machine;
    uint16_t NumberOfSections;
    uint32_t TimeDateStamp;
    uint32_t PointerToSymbolTable;
    uint32_t NumberOfSymbols;
    uint16_t SizeOfOptionalHeader;
    uint16_t Characteristics;

    // The optional header, as far as PE32 and PE32+ agree on the offsets.
    uint16_t Magic;
    uint8_t LinkerVersion[2];
    uint32_t SizeOfCode;
    uint32_t SizeOfInitializedData;
    uint32_t SizeOfUninitializedData;
    uint32_t AddressOfEntryPoint;
    uint32_t BaseOfCode;
    uint8_t unused[8];
    uint32_t SectionAlignment;
    uint32_t FileAlignment;
    uint16_t OperatingSystemVersion[2];
    uint16_t MajorImageVersion;
    uint16_t MinorImageVersion;
    uint16_t SubsystemVersion[2];
    uint32_t Win32VersionValue;
    uint32_t SizeOfImage;
    uint32_t SizeOfHeaders;
    uint32_t CheckSum;
    uint16_t Subsystem;
    uint16_t DllCharacteristics;
};
static_assert(offsetof(pe_header, Magic) == 24);
static_assert(sizeof(pe_header) == 96);

struct [[gnu::packed]] pe_section_header {
    char Name[8]; // not terminated when all eight are used
    uint32_t VirtualSize;
    uint32_t VirtualAddress;
    uint32_t SizeOfRawData;
    uint32_t PointerToRawData;
    uint32_t PointerToRelocations;
    uint32_t PointerToLinenumbers;
    uint16_t NumberOfRelocations;
    uint16_t NumberOfLinenumbers;
    uint32_t Characteristics;
};
static_assert(sizeof(pe_section_header) == 40);

// All of these lie inside the image.
struct pe_headers {
    const pe_header *pe;
    byte_reader optional_header;
    const pe_section_header *section_table; // pe->NumberOfSections of them
};

// False unless this is an x86-64 image, or with `allow_compatibility` one of machine 0, whose headers are all there.
bool pe_read_headers(iovec image, bool allow_compatibility, pe_headers *ret);

// The section table of an x86-64 image, or EFI_LOAD_ERROR.
EFI_STATUS pe_section_table_from_base(iovec image, const pe_section_header **section_table, size_t *n_section_table);

// Only the first eight characters count.
bool pe_section_name_equal(const char *name, const char *wanted);

// EFI_LOAD_ERROR for a kernel with base relocations, which is logged, or with bad headers.
EFI_STATUS pe_kernel_check_no_relocation(iovec kernel);

// Whether the kernel can run with its code read-only and its data not executable.
bool pe_kernel_check_nx_compat(iovec kernel);

} // namespace corvane
