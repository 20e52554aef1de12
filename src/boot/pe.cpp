#include "boot/pe.h"

#include "boot/efi-log.h"
#include "boot/efi-string.h"

namespace corvane {

namespace {

constexpr uint16_t MAGIC_PE32 = 0x10b;
constexpr uint16_t MAGIC_PE32_PLUS = 0x20b;

constexpr uint16_t IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100;
constexpr uint32_t IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;

// The end of the optional header, up to the last entry of interest.
struct [[gnu::packed]] pe_data_directory {
    uint32_t NumberOfRvaAndSizes;
    struct [[gnu::packed]] {
        uint32_t VirtualAddress;
        uint32_t Size;
    } entries[IMAGE_DIRECTORY_ENTRY_BASERELOC + 1];
};

bool verify_dos(const pe_dos_header *dos) {
    return compare_memory(dos->e_magic, "MZ", sizeof(dos->e_magic)) == 0 && dos->e_lfanew >= sizeof(pe_dos_header);
}

bool verify_pe(const pe_dos_header *dos, const pe_header *pe, bool allow_compatibility) {
    ASSERT(dos);
    ASSERT(pe);

    const bool machine_fits =
        pe->Machine == IMAGE_FILE_MACHINE_AMD64 || (allow_compatibility && pe->Machine == IMAGE_FILE_MACHINE_UNKNOWN);
    return compare_memory(pe->Signature, "PE\0\0", sizeof(pe->Signature)) == 0 && machine_fits &&
           pe->NumberOfSections > 0 && (pe->Magic == MAGIC_PE32 || pe->Magic == MAGIC_PE32_PLUS);
}

uint64_t optional_header_offset(const pe_dos_header *dos) {
    return uint64_t{dos->e_lfanew} + offsetof(pe_header, Magic);
}

uint64_t section_table_offset(const pe_dos_header *dos, const pe_header *pe) {
    return optional_header_offset(dos) + pe->SizeOfOptionalHeader;
}

} // namespace

bool pe_read_headers(iovec image, bool allow_compatibility, pe_headers *ret) {
    const byte_reader bytes{image};

    const auto *dos = bytes.at<pe_dos_header>(0);
    if (!dos || !verify_dos(dos))
        return false;

    const auto *pe = bytes.at<pe_header>(dos->e_lfanew);
    if (!pe || !verify_pe(dos, pe, allow_compatibility))
        return false;

    // The table follows the optional header: where it lies inside the image, so does that.
    const auto *section_table = bytes.at<pe_section_header>(section_table_offset(dos, pe), pe->NumberOfSections);
    if (!section_table)
        return false;

    *ret = {pe, bytes.window(optional_header_offset(dos), pe->SizeOfOptionalHeader), section_table};
    return true;
}

EFI_STATUS pe_section_table_from_base(iovec image, const pe_section_header **section_table, size_t *n_section_table) {
    ASSERT_AS(image.iov_base, "base");

    pe_headers headers{};
    if (!pe_read_headers(image, /*allow_compatibility=*/false, &headers))
        return EFI_LOAD_ERROR;

    *section_table = headers.section_table;
    *n_section_table = headers.pe->NumberOfSections;
    return EFI_SUCCESS;
}

bool pe_section_name_equal(const char *name, const char *wanted) {
    return compare_string8_n(name, wanted, sizeof(pe_section_header::Name)) == 0;
}

EFI_STATUS pe_kernel_check_no_relocation(iovec kernel) {
    pe_headers headers{};
    if (!pe_read_headers(kernel, /*allow_compatibility=*/true, &headers))
        return EFI_LOAD_ERROR;

    const size_t directory_offset = headers.pe->Magic == MAGIC_PE32 ? 92 : 108;
    const auto *directory = headers.optional_header.at<pe_data_directory>(directory_offset);
    if (directory && directory->NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_BASERELOC &&
        directory->entries[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size != 0)
        return log_error(EFI_LOAD_ERROR, "Inner kernel image contains base relocations, which we do not support.");
    return EFI_SUCCESS;
}

bool pe_kernel_check_nx_compat(iovec kernel) {
    pe_headers headers{};
    return pe_read_headers(kernel, /*allow_compatibility=*/true, &headers) &&
           (headers.pe->DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT);
}

} // namespace corvane
