#include "boot/devicetree.h"

#include "boot/efi/dt-fixup.h"
#include "boot/util.h"
#include "fundamental/byte-reader.h"

namespace corvane {

namespace {

constexpr uint32_t FDT_MAGIC = 0xd00dfeed;
constexpr uint32_t FDT_BEGIN_NODE = 1;
constexpr uint32_t FDT_PROP = 3;
constexpr uint32_t FDT_NOP = 4;

constexpr size_t CELL_SIZE = sizeof(be32);

struct fdt_header {
    be32 magic;
    be32 totalsize;
    be32 off_dt_struct;
    be32 off_dt_strings;
    be32 off_mem_rsvmap;
    be32 version;
    be32 last_comp_version;
    be32 boot_cpuid_phys;
    be32 size_dt_strings;
    be32 size_dt_struct;
};
static_assert(sizeof(fdt_header) == 40);

// The value follows, padded to whole cells.
struct fdt_property {
    be32 token;
    be32 length;
    be32 name_offset;
};

bool find_blocks(const void *dtb, byte_reader *ret_structure, byte_reader *ret_strings) {
    const auto *header = static_cast<const fdt_header *>(dtb);
    if (address_of(dtb) % CELL_SIZE != 0 || header->magic.value() != FDT_MAGIC)
        return false;

    const uint64_t total_size = header->totalsize.value();
    const uint64_t struct_offset = header->off_dt_struct.value();
    const uint64_t struct_size = header->size_dt_struct.value();
    const uint64_t strings_offset = header->off_dt_strings.value();
    const uint64_t strings_size = header->size_dt_strings.value();

    if (total_size > UINT64_MAX - address_of(dtb) || strings_offset + strings_size > total_size)
        return false;
    if (struct_offset % CELL_SIZE != 0 || struct_size % CELL_SIZE != 0 || struct_offset + struct_size > strings_offset)
        return false;

    const byte_reader blob{{dtb, total_size}};
    *ret_structure = blob.window(struct_offset, struct_size);
    *ret_strings = blob.window(strings_offset, strings_size);
    return true;
}

bool is_named_compatible(const fdt_property *property, byte_reader strings) {
    constexpr char NAME[] = "compatible";

    const char *name = strings.at<char>(property->name_offset.value(), sizeof(NAME));
    return name && compare_memory(name, NAME, sizeof(NAME)) == 0;
}

// The table outlives the stub, so it cannot lie in loader memory.
EFI_STATUS devicetree_allocate_pages(devicetree_install_state *state, size_t size) {
    EFI_PHYSICAL_ADDRESS address = 0;
    const EFI_STATUS err = BS->AllocatePages(AllocateAnyPages, EfiACPIReclaimMemory, size_to_pages(size), &address);
    if (err != EFI_SUCCESS)
        return err;

    state->address = address;
    state->page_count = size_to_pages(size);
    return EFI_SUCCESS;
}

// With EFI_BUFFER_TOO_SMALL, `ret_size` is the room that the firmware asks for.
EFI_STATUS call_fixup(EFI_DT_FIXUP_PROTOCOL *fixup, const devicetree_install_state *state, size_t *ret_size) {
    *ret_size = state->page_count * EFI_PAGE_SIZE;
    return fixup->Fixup(fixup, pointer_to(state->address), ret_size, EFI_DT_APPLY_FIXUPS | EFI_DT_RESERVE_MEMORY);
}

EFI_STATUS devicetree_fixup(devicetree_install_state *state, size_t dtb_length) {
    EFI_DT_FIXUP_PROTOCOL *fixup = nullptr;
    if (locate_protocol(&fixup) != EFI_SUCCESS)
        return EFI_SUCCESS;

    size_t size = 0;
    EFI_STATUS err = call_fixup(fixup, state, &size);
    if (err != EFI_BUFFER_TOO_SMALL)
        return err;

    // The whole blob is copied, however little the firmware asks for.
    const devicetree_install_state too_small = *state;
    err = devicetree_allocate_pages(state, max(size, dtb_length));
    if (err != EFI_SUCCESS)
        return err;

    copy_memory(pointer_to(state->address), pointer_to(too_small.address), dtb_length);
    err = BS->FreePages(too_small.address, too_small.page_count);
    if (err != EFI_SUCCESS)
        return err;

    return call_fixup(fixup, state, &size);
}

} // namespace

const char *devicetree_get_compatible(const void *dtb) {
    ASSERT(dtb);

    byte_reader rest;
    byte_reader strings;
    if (!find_blocks(dtb, &rest, &strings))
        return nullptr;

    // The root's properties come before its children, so the search ends at the first node with a name.
    while (const auto *token = rest.at<be32>(0)) {
        switch (token->value()) {
        case FDT_NOP:
            rest = rest.window(CELL_SIZE);
            break;

        case FDT_BEGIN_NODE: {
            const auto *name = rest.at<be32>(CELL_SIZE);
            if (!name || name->value() != 0)
                return nullptr;
            rest = rest.window(2 * CELL_SIZE);
            break;
        }

        case FDT_PROP: {
            const auto *property = rest.at<fdt_property>(0);
            if (!property)
                return nullptr;

            const uint64_t length = property->length.value();
            if (is_named_compatible(property, strings)) {
                const char *value = rest.at<char>(sizeof(fdt_property), length);
                return value && length > 0 && value[length - 1] == 0 ? value : nullptr;
            }
            rest = rest.window(sizeof(fdt_property) + round_up(length, CELL_SIZE));
            break;
        }

        default:
            return nullptr;
        }
    }
    return nullptr;
}

EFI_STATUS devicetree_match_by_compatible(iovec dtb, const char *compatible) {
    ASSERT(dtb.iov_base);

    const auto *header = byte_reader{dtb}.at<fdt_header>(0);
    if (!header || header->totalsize.value() > dtb.iov_len)
        return EFI_INVALID_PARAMETER;

    const char *found = devicetree_get_compatible(dtb.iov_base);
    if (!found)
        return EFI_INVALID_PARAMETER;
    return compare_string8_n(found, compatible, SIZE_MAX) == 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS devicetree_install_from_memory(devicetree_install_state *state, const void *dtb_buffer, size_t dtb_length) {
    ASSERT(dtb_buffer && dtb_length > 0);

    if (state->page_count == 0)
        state->previous_table = find_configuration_table(EFI_DTB_TABLE_GUID);

    EFI_STATUS err = devicetree_allocate_pages(state, dtb_length);
    if (err != EFI_SUCCESS)
        return err;
    copy_memory(pointer_to(state->address), dtb_buffer, dtb_length);

    err = devicetree_fixup(state, dtb_length);
    if (err != EFI_SUCCESS)
        return err;

    return BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, pointer_to(state->address));
}

void devicetree_uninstall(devicetree_install_state *state) {
    if (state->page_count == 0)
        return;

    // A copy that the firmware may still point to must stay. EFI_NOT_FOUND answers the removal of an entry that was
    // never made, so then nothing points to it either.
    const EFI_STATUS err = BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, state->previous_table);
    if (err == EFI_SUCCESS || (err == EFI_NOT_FOUND && !state->previous_table))
        BS->FreePages(state->address, state->page_count);
}

} // namespace corvane
