#include "boot/linux.h"

#include "boot/efi-log.h"
#include "boot/efi/loaded-image.h"
#include "boot/efi/memory-attribute.h"
#include "boot/initrd-loader.h"
#include "boot/kernel-exit.h"
#include "boot/linux_x86.h"
#include "boot/pe-sections.h"
#include "boot/secure-boot.h"
#include "boot/shim.h"
#include "boot/util.h"

namespace corvane {

namespace {

constexpr char LINUX_EXEC[] = "linux_exec";

// For a kernel that is started through a PE entry point, exactly one of the two is set. It lies inside the image.
struct kernel_entry {
    uint32_t entry_point;        // of an x86-64 image
    uint32_t compat_entry_point; // of an image of machine 0
    uint32_t size_of_image;
};

// What both PE ways need.
struct kernel_start {
    EFI_HANDLE parent_image;
    const char16_t *cmdline;
    iovec kernel;
    iovec initrd;
    kernel_entry entry;
    const EFI_DEVICE_PATH_PROTOCOL *device_path;
};

// Names the kernel's bytes, which have no file of their own.
struct memory_device_path {
    MEMMAP_DEVICE_PATH range;
    EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(memory_device_path) == 28);

struct [[gnu::packed]] compat_record {
    static constexpr uint8_t TYPE_END = 0;
    static constexpr uint8_t TYPE_ENTRY_POINT = 1;

    uint8_t type;
    uint8_t size;
    uint16_t machine;
    uint32_t entry_point;
};

// The x86-64 entry that the kernel's .compat section offers, or 0.
uint32_t find_compat_entry_point(iovec kernel, const pe_headers &headers) {
    constexpr const char *NAMES[] = {".compat", nullptr};

    pe_section_range compat{};
    pe_locate_sections(headers.section_table, headers.pe->NumberOfSections, NAMES, address_of(kernel.iov_base),
                       &compat);

    // The kernel is not loaded yet, but it keeps its file offsets equal to its addresses.
    byte_reader rest = byte_reader{kernel}.window(compat.memory_offset, compat.memory_size);
    while (const auto *record = rest.at<compat_record>(0)) {
        if (record->type == compat_record::TYPE_END || record->size == 0 || record->size > rest.size())
            break;
        if (record->type == compat_record::TYPE_ENTRY_POINT && record->size >= sizeof(compat_record) &&
            record->machine == IMAGE_FILE_MACHINE_AMD64)
            return record->entry_point;
        rest = rest.window(record->size);
    }
    return 0;
}

// EFI_UNSUPPORTED sends the kernel the handover way; EFI_LOAD_ERROR means that it is no kernel at all.
EFI_STATUS find_kernel_entry_point(iovec kernel, kernel_entry *ret) {
    pe_headers headers{};
    if (!pe_read_headers(kernel, /*allow_compatibility=*/true, &headers))
        return EFI_LOAD_ERROR;

    // Only from image version 1 on does the kernel's PE entry fetch its initrd through LoadFile2.
    if (headers.pe->MajorImageVersion == 0)
        return EFI_UNSUPPORTED;

    const bool native = headers.pe->Machine == IMAGE_FILE_MACHINE_AMD64;
    const uint32_t entry = native ? headers.pe->AddressOfEntryPoint : find_compat_entry_point(kernel, headers);
    if (!native && entry == 0)
        return EFI_UNSUPPORTED;
    if (entry == 0 || entry >= headers.pe->SizeOfImage)
        return EFI_LOAD_ERROR;

    *ret = {native ? entry : 0, native ? 0 : entry, headers.pe->SizeOfImage};
    return EFI_SUCCESS;
}

void set_load_options(EFI_LOADED_IMAGE_PROTOCOL *image, const char16_t *cmdline) {
    image->LoadOptions = cmdline;
    image->LoadOptionsSize = cmdline ? static_cast<uint32_t>(string16_size(cmdline)) : 0;
}

EFI_STATUS call_entry_point(EFI_HANDLE handle, const EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t entry_point) {
    return reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(address_of(image->ImageBase) + entry_point)(handle, ST);
}

// ---- Through the firmware's loader ----

struct payload_validation_context {
    iovec payload;
    const EFI_DEVICE_PATH_PROTOCOL *device_path;
};

// The signature of the unified image covers the kernel in it. That vouches for these very bytes at this very place,
// hence pointers are compared and not contents.
bool validate_payload(const void *context, const EFI_DEVICE_PATH_PROTOCOL *device_path, const void *file_buffer,
                      size_t file_size) {
    ASSERT(context);

    const auto *expected = static_cast<const payload_validation_context *>(context);
    if (device_path != expected->device_path)
        return false;
    return !file_buffer || (file_buffer == expected->payload.iov_base && file_size == expected->payload.iov_len);
}

EFI_STATUS load_via_boot_services(const kernel_start &start) {
    EFI_HANDLE kernel_image = nullptr;
    const scope_exit unload{[&] { unload_image(kernel_image); }};

    // shim's image loader knows the sections of an image that it has verified, and needs no help.
    const payload_validation_context context{start.kernel, start.device_path};
    const security_validator validator =
        !shim_image_loader_present() && secure_boot_active() ? validate_payload : nullptr;
    if (load_image(start.parent_image, start.device_path, start.kernel, validator, &context, &kernel_image) !=
        EFI_SUCCESS)
        return log_error(EFI_LOAD_ERROR, "Error loading inner kernel with shim: %m");

    EFI_LOADED_IMAGE_PROTOCOL *loaded_kernel = nullptr;
    if (handle_protocol(kernel_image, &loaded_kernel) != EFI_SUCCESS)
        return log_error(EFI_LOAD_ERROR, "Error getting kernel image from protocol from shim: %m");
    if (start.cmdline)
        set_load_options(loaded_kernel, start.cmdline);

    EFI_HANDLE initrd_handle = nullptr;
    EFI_STATUS err = register_initrd_loader(start.initrd, &initrd_handle);
    if (err != EFI_SUCCESS)
        return log_error(err, "Error registering initrd: %m");
    const scope_exit withdraw_initrd{[&] { unregister_initrd_loader(initrd_handle); }};

    wait_after_log_messages();
    err = BS->StartImage(kernel_image, nullptr, nullptr);

    // The firmware loads an image of a foreign machine, but does not start it.
    if (err == EFI_UNSUPPORTED && start.entry.compat_entry_point != 0)
        err = call_entry_point(kernel_image, loaded_kernel, start.entry.compat_entry_point);

    return log_error(err, "Error starting kernel image with shim: %m");
}

// ---- By the stub's own PE loader ----

struct protected_range {
    EFI_PHYSICAL_ADDRESS start;
    uint64_t size;
};

// Without the protocol, no attributes are touched and there are no ranges.
struct code_protection {
    EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_proto;
    pool_array<protected_range> ranges;
};

// Both directions set before they clear, so that the range is never writable and executable at once.
EFI_STATUS memory_mark_ro_x(EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_proto, const protected_range *nx_section) {
    ASSERT(memory_proto);

    EFI_STATUS err =
        memory_proto->SetMemoryAttributes(memory_proto, nx_section->start, nx_section->size, EFI_MEMORY_RO);
    if (err != EFI_SUCCESS)
        return log_error(err, "Cannot make kernel image read-only: %m");

    err = memory_proto->ClearMemoryAttributes(memory_proto, nx_section->start, nx_section->size, EFI_MEMORY_XP);
    if (err != EFI_SUCCESS)
        return log_error(err, "Cannot make kernel image executable: %m");
    return EFI_SUCCESS;
}

EFI_STATUS memory_mark_rw_nx(EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_proto, const protected_range *nx_section) {
    ASSERT(memory_proto);
    ASSERT(nx_section);

    EFI_STATUS err =
        memory_proto->SetMemoryAttributes(memory_proto, nx_section->start, nx_section->size, EFI_MEMORY_XP);
    if (err != EFI_SUCCESS)
        return log_error(err, "Cannot make kernel image non-executable: %m");

    err = memory_proto->ClearMemoryAttributes(memory_proto, nx_section->start, nx_section->size, EFI_MEMORY_RO);
    if (err != EFI_SUCCESS)
        return log_error(err, "Cannot make kernel image writable: %m");
    return EFI_SUCCESS;
}

// Null unless both the kernel and the firmware can do with memory attributes.
EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_protocol_for(iovec kernel) {
    if (!pe_kernel_check_nx_compat(kernel))
        return nullptr;

    // The protocol came with UEFI 2.10, so older firmware is not expected to have it.
    EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_proto = nullptr;
    const EFI_STATUS err = locate_protocol(&memory_proto);
    if (err != EFI_SUCCESS)
        log_as(LINUX_EXEC, ST->Hdr.Revision < EFI_2_100_SYSTEM_TABLE_REVISION ? LOG_DEBUG : LOG_WARNING, err,
               "No EFI_MEMORY_ATTRIBUTE_PROTOCOL found, skipping NX_COMPAT support.");
    return memory_proto;
}

// Why the section cannot be loaded, or null if it can.
const char *section_fault(const pe_section_header &section, const kernel_start &start) {
    if (section.PointerToRelocations != 0)
        return "Inner kernel image contains sections with relocations, which we do not support.";
    if (section.SizeOfRawData == 0)
        return nullptr;

    const uint64_t address = section.VirtualAddress;
    const uint64_t file_end = uint64_t{section.PointerToRawData} + section.SizeOfRawData;
    if (address + section.SizeOfRawData > UINT32_MAX)
        return "Invalid PE section, SizeOfRawData + VirtualAddress, overflows";
    if (address + max(section.SizeOfRawData, section.VirtualSize) > start.entry.size_of_image)
        return "Section would write outside of memory";
    if (section.SizeOfRawData > section.VirtualSize)
        return "Invalid PE section, raw data size is greater than virtual size";
    if (file_end > UINT32_MAX)
        return "Invalid PE section, PointerToRawData + SizeOfRawData overflows";
    if (file_end > start.kernel.iov_len)
        return "Invalid PE section, raw data extends outside of file";
    return nullptr;
}

EFI_STATUS load_section(const pe_section_header &section, const kernel_start &start, EFI_PHYSICAL_ADDRESS image_base,
                        code_protection *protection) {
    if (const char *fault = section_fault(section, start))
        return log_error_as(LINUX_EXEC, EFI_LOAD_ERROR, "%s", fault);

    // Only a section without bytes in the file gets here although it reaches beyond the image.
    const uint32_t room = start.entry.size_of_image - min(section.VirtualAddress, start.entry.size_of_image);
    const protected_range range{image_base + section.VirtualAddress, min(section.VirtualSize, room)};

    const auto *raw_data = byte_reader{start.kernel}.at<uint8_t>(section.PointerToRawData, section.SizeOfRawData);
    copy_memory(pointer_to(range.start), raw_data, section.SizeOfRawData);
    fill_memory(pointer_to(range.start + section.SizeOfRawData), 0, range.size - section.SizeOfRawData);

    const bool is_code = section.Characteristics & (IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE);
    if (!protection->memory_proto || !is_code || section.SizeOfRawData == 0)
        return EFI_SUCCESS;

    // Recorded first: a range is put back also when only half of the marking succeeded.
    protection->ranges.append(range);
    return memory_mark_ro_x(protection->memory_proto, &range);
}

// The kernel gets no handle of its own: it runs under the stub's, whose loaded image describes it for that time.
EFI_STATUS load_via_own_loader(const kernel_start &start, EFI_LOADED_IMAGE_PROTOCOL *stub) {
    EFI_STATUS err = pe_kernel_check_no_relocation(start.kernel);
    if (err != EFI_SUCCESS)
        return err;

    code_protection protection{memory_protocol_for(start.kernel)};

    const pe_section_header *sections = nullptr;
    size_t n_sections = 0;
    if (pe_section_table_from_base(start.kernel, &sections, &n_sections) != EFI_SUCCESS)
        return log_error_as(LINUX_EXEC, EFI_LOAD_ERROR, "Cannot read sections: %m");

    const page_allocation pages =
        xmalloc_pages(AllocateAnyPages, EfiLoaderCode, size_to_pages(start.entry.size_of_image), 0);

    EFI_HANDLE initrd_handle = nullptr;
    const scope_exit withdraw_initrd{[&] { unregister_initrd_loader(initrd_handle); }};
    {
        const scope_exit unprotect{[&] {
            for (const protected_range &range : protection.ranges)
                memory_mark_rw_nx(protection.memory_proto, &range);
        }};
        for (size_t i = 0; i < n_sections; i++) {
            err = load_section(sections[i], start, pages.addr, &protection);
            if (err != EFI_SUCCESS)
                return err;
        }

        const EFI_LOADED_IMAGE_PROTOCOL saved = *stub;
        const scope_exit restore{[&] { *stub = saved; }};
        stub->FilePath = start.device_path;
        stub->ImageBase = pointer_to(pages.addr);
        stub->ImageSize = start.entry.size_of_image;
        set_load_options(stub, start.cmdline);

        err = register_initrd_loader(start.initrd, &initrd_handle);
        if (err != EFI_SUCCESS)
            return log_error_as(LINUX_EXEC, err, "Error registering initrd: %m");

        wait_after_log_messages();
        err = call_catching_exit(start.parent_image,
                                 [&] { return call_entry_point(start.parent_image, stub, start.entry.entry_point); });
    }
    return log_error_as(LINUX_EXEC, err, "Error starting kernel image: %m");
}

// With the lock protocol alone, the kernel gets past the firmware's check only if both hooks can be placed.
bool shim_can_load_kernel() {
    return shim_image_loader_present() || (shim_lock_present() && protocol_present<EFI_SECURITY_ARCH_PROTOCOL>() &&
                                           protocol_present<EFI_SECURITY2_ARCH_PROTOCOL>());
}

} // namespace

EFI_STATUS linux_exec(EFI_HANDLE parent_image, const char16_t *cmdline, iovec kernel, iovec initrd) {
    ASSERT(parent_image);
    ASSERT(iovec_is_set(kernel));
    ASSERT(iovec_is_valid(initrd));

    kernel_entry entry{};
    EFI_STATUS err = find_kernel_entry_point(kernel, &entry);
    if (err == EFI_UNSUPPORTED)
        return linux_exec_efi_handover(parent_image, cmdline, kernel, initrd);
    if (err != EFI_SUCCESS)
        return log_error(err, "Bad kernel image: %m");

    EFI_LOADED_IMAGE_PROTOCOL *stub = nullptr;
    err = handle_protocol(parent_image, &stub);
    if (err != EFI_SUCCESS)
        return log_error(err, "Cannot get parent loaded image: %m");

    const pool_ptr<memory_device_path> path = xmalloc_copy(memory_device_path{
        .range = {.Header = {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof(MEMMAP_DEVICE_PATH)},
                  .MemoryType = EfiLoaderData,
                  .StartingAddress = address_of(kernel.iov_base),
                  .EndingAddress = address_of(kernel.iov_base) + kernel.iov_len},
        .end = END_ENTIRE_NODE,
    });

    const kernel_start start{parent_image, cmdline, kernel, initrd, entry, &path->range.Header};
    if (secure_boot_active() && shim_can_load_kernel())
        return load_via_boot_services(start);
    return load_via_own_loader(start, stub);
}

} // namespace corvane
