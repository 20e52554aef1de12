#include "boot/linux_x86.h"

#include "boot/efi-log.h"
#include "boot/kernel-exit.h"
#include "boot/util.h"
#include "fundamental/byte-reader.h"

namespace corvane {

namespace {

constexpr char HANDOVER[] = "linux_exec_efi_handover";

constexpr uint16_t BOOT_FLAG = 0xaa55;
constexpr uint16_t VERSION_WITH_HANDOVER = 0x020b;
constexpr uint16_t VERSION_WITH_XLOADFLAGS = 0x020c;
constexpr uint16_t XLF_CAN_BE_LOADED_ABOVE_4G = 1U << 1;
constexpr uint16_t XLF_EFI_HANDOVER_64 = 1U << 3;
constexpr uint8_t LOADER_TYPE_UNDEFINED = 0xff;
constexpr EFI_PHYSICAL_ADDRESS CMDLINE_PTR_MAX = 0xa0000;

struct [[gnu::packed]] setup_header {
    uint8_t setup_sects; // 0x1f1
    uint8_t unused1[12];
    uint16_t boot_flag; // 0x1fe
    uint8_t jump_opcode;
    uint8_t jump_distance; // 0x201: the jump goes over the rest of the header, and so tells its length
    char magic[4];
    uint16_t version; // 0x206
    uint8_t unused2[8];
    uint8_t type_of_loader; // 0x210
    uint8_t unused3[3];
    uint32_t code32_start; // 0x214
    uint32_t ramdisk_image;
    uint32_t ramdisk_size;
    uint8_t unused4[8];
    uint32_t cmd_line_ptr; // 0x228
    uint8_t unused5[8];
    uint8_t relocatable_kernel; // 0x234
    uint8_t min_alignment;
    uint16_t xloadflags;
    uint32_t cmdline_size; // 0x238
    uint8_t unused6[40];
    uint32_t handover_offset; // 0x264
};
static_assert(offsetof(setup_header, magic) == 0x11);
static_assert(sizeof(setup_header) == 0x77);

// The "zero page". The kernel's file has its setup header at the same offset.
struct [[gnu::packed]] boot_params {
    uint8_t unused1[0xc0];
    uint32_t ext_ramdisk_image;
    uint32_t ext_ramdisk_size;
    uint32_t ext_cmd_line_ptr;
    uint8_t unused2[0x125];
    setup_header hdr;
    uint8_t unused3[0xd98];
};
static_assert(offsetof(boot_params, hdr) == 0x1f1);
static_assert(sizeof(boot_params) == EFI_PAGE_SIZE);

using handover_entry = void(__attribute__((sysv_abi)) *)(EFI_HANDLE, EFI_SYSTEM_TABLE *, boot_params *);

uint32_t low_half(uint64_t value) {
    return static_cast<uint32_t>(value);
}

uint32_t high_half(uint64_t value) {
    return static_cast<uint32_t>(value >> 32);
}

// The header as the kernel will be given it: no longer than the kernel says it is.
setup_header copy_setup_header(const setup_header *original) {
    setup_header copy{};
    copy_memory(&copy, original, min(offsetof(setup_header, magic) + original->jump_distance, sizeof(copy)));

    copy.type_of_loader = LOADER_TYPE_UNDEFINED;
    if (copy.setup_sects == 0)
        copy.setup_sects = 4;
    return copy;
}

// The 32-bit code follows the boot sector and the setup sectors.
uint64_t code32_offset(const setup_header &header) {
    return (uint64_t{header.setup_sects} + 1) * 512;
}

uint64_t entry_offset(const setup_header &header) {
    constexpr uint64_t CODE64_DISTANCE = 0x200;
    return code32_offset(header) + CODE64_DISTANCE + header.handover_offset;
}

EFI_STATUS check_kernel(const setup_header *header, size_t kernel_length) {
    if (compare_memory(header->magic, "HdrS", sizeof(header->magic)) != 0 || header->boot_flag != BOOT_FLAG)
        return log_error_as(HANDOVER, EFI_UNSUPPORTED, "Unsupported kernel image.");
    if (header->version < VERSION_WITH_HANDOVER)
        return log_error_as(HANDOVER, EFI_UNSUPPORTED, "Kernel too old.");
    if (!header->relocatable_kernel)
        return log_error_as(HANDOVER, EFI_UNSUPPORTED, "Kernel is not relocatable.");
    if (header->version >= VERSION_WITH_XLOADFLAGS && !(header->xloadflags & XLF_EFI_HANDOVER_64))
        return log_error_as(HANDOVER, EFI_UNSUPPORTED, "Kernel does not support EFI handover protocol.");
    if (entry_offset(copy_setup_header(header)) >= kernel_length)
        return log_error_as(HANDOVER, EFI_UNSUPPORTED, "Unsupported kernel image.");
    return EFI_SUCCESS;
}

// If the blob's end does not fit in 32 bits, points it at a copy whose end does, and returns that copy's pages.
page_allocation move_below_4g(iovec *blob, EFI_MEMORY_TYPE memory_type) {
    if (address_of(blob->iov_base) + blob->iov_len <= UINT32_MAX)
        return {};

    page_allocation pages = xmalloc_pages(AllocateMaxAddress, memory_type, size_to_pages(blob->iov_len), UINT32_MAX);
    blob->iov_base = copy_memory(pointer_to(pages.addr), blob->iov_base, blob->iov_len);
    return pages;
}

// The kernel takes 8-bit text here: whatever is not ASCII becomes a space.
page_allocation narrow_cmdline(const char16_t *cmdline, size_t max_length, bool can_4g) {
    const size_t length = string_length(cmdline, max_length);
    page_allocation cmdline_pages = xmalloc_pages(can_4g ? AllocateAnyPages : AllocateMaxAddress, EfiLoaderData,
                                                  size_to_pages(length + 1), CMDLINE_PTR_MAX);
    ASSERT(can_4g || cmdline_pages.addr <= CMDLINE_PTR_MAX);

    uint8_t *text = pointer_to(cmdline_pages.addr);
    for (size_t i = 0; i < length; i++)
        text[i] = cmdline[i] < 0x7f ? static_cast<uint8_t>(cmdline[i]) : ' ';
    text[length] = 0;
    return cmdline_pages;
}

} // namespace

EFI_STATUS linux_exec_efi_handover(EFI_HANDLE parent_image, const char16_t *cmdline, iovec kernel, iovec initrd) {
    ASSERT(iovec_is_set(kernel));
    ASSERT(iovec_is_valid(initrd));

    const auto *first_page = byte_reader{kernel}.at<boot_params>(0);
    if (!first_page)
        return EFI_LOAD_ERROR;

    const setup_header *header = &first_page->hdr;
    const EFI_STATUS err = check_kernel(header, kernel.iov_len);
    if (err != EFI_SUCCESS)
        return err;

    const bool can_4g = header->version >= VERSION_WITH_XLOADFLAGS && (header->xloadflags & XLF_CAN_BE_LOADED_ABOVE_4G);
    if (!iovec_is_set(initrd))
        initrd = {};

    // code32_start has no upper half, so the kernel itself lies below 4 GiB whatever it can address.
    const page_allocation kernel_pages = move_below_4g(&kernel, EfiLoaderCode);
    const page_allocation initrd_pages = can_4g ? page_allocation{} : move_below_4g(&initrd, EfiLoaderData);
    const page_allocation params_page =
        xmalloc_pages(can_4g ? AllocateAnyPages : AllocateMaxAddress, EfiLoaderData, 1, UINT32_MAX);
    const page_allocation cmdline_pages =
        cmdline ? narrow_cmdline(cmdline, header->cmdline_size, can_4g) : page_allocation{};

    auto *params = pointer_to<boot_params>(params_page.addr);
    fill_memory(params, 0, sizeof(*params));
    params->hdr = copy_setup_header(header);
    params->hdr.cmd_line_ptr = low_half(cmdline_pages.addr);
    params->ext_cmd_line_ptr = high_half(cmdline_pages.addr);
    params->hdr.ramdisk_image = low_half(address_of(initrd.iov_base));
    params->ext_ramdisk_image = high_half(address_of(initrd.iov_base));
    params->hdr.ramdisk_size = low_half(initrd.iov_len);
    params->ext_ramdisk_size = high_half(initrd.iov_len);

    wait_after_log_messages();

    const uint64_t kernel_address = address_of(kernel.iov_base);
    params->hdr.code32_start = low_half(kernel_address + code32_offset(params->hdr));
    return call_catching_exit(parent_image, [&] {
        reinterpret_cast<handover_entry>(kernel_address + entry_offset(params->hdr))(parent_image, ST, params);
        return EFI_LOAD_ERROR;
    });
}

} // namespace corvane
