// What a machine may or may not have, and the processor.
#include "fake/machine.h"

#include "boot/compiler-runtime.h"

#include <utility>

namespace corvane::fake {

namespace {

// The TPM's and the registers' records have one layout.
event read_event(uint64_t flags, uint64_t data, uint64_t size, const void *record) {
    const bytes whole = bytes_at(record, get<uint32_t>(bytes_at(record, 4), 0));
    if (flags != 0 || get<uint32_t>(whole, 4) != 14 || get<uint16_t>(whole, 8) != 1)
        misuse("a malformed event");
    return {get<uint32_t>(whole, 10), get<uint32_t>(whole, 14), bytes_at(pointer_to(data), size), whole.substr(18)};
}

// As in real firmware, the register is extended before the log is found to be full.
EFI_STATUS extend_and_log(const event &e, std::vector<event> *extended, size_t log_room) {
    extended->push_back(e);
    return extended->size() <= log_room ? EFI_SUCCESS : EFI_VOLUME_FULL;
}

EFIAPI EFI_STATUS blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer,
                      EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, size_t from_x, size_t from_y, size_t to_x,
                      size_t to_y, size_t width, size_t height, size_t) {
    FIRMWARE_CALL("Blt");
    const bool reading = operation == EfiBltVideoToBltBuffer;
    const size_t left = reading ? from_x : to_x, top = reading ? from_y : to_y;
    if (left + width > m.screen_width || top + height > m.screen_height)
        return EFI_INVALID_PARAMETER;

    for (size_t i = 0; i < width * height; i++) {
        uint32_t *on_screen = &m.screen[(top + i / width) * m.screen_width + left + i % width];
        if (reading)
            memcpy(buffer + i, on_screen, 4);
        else
            memcpy(on_screen, buffer + (operation == EfiBltVideoFill ? 0 : i), 4);
    }
    return EFI_SUCCESS;
}

EFI_STATUS change_attribute(uint64_t start, uint64_t size, uint64_t attribute, bool set) {
    FIRMWARE_CALL(set ? "SetMemoryAttributes" : "ClearMemoryAttributes");
    if ((attribute != 0x20000 && attribute != 0x4000) || (size > 0 && m.pages_at(start + size - 1) == m.pages.end()))
        misuse("unknown attributes, or attributes on pages that are not allocated");

    auto &ranges = attribute == 0x20000 ? m.read_only : m.executable;
    if (set == (attribute == 0x20000))
        ranges[start] = size;
    else
        ranges.erase(start);

    if (m.executable.contains(start) && !m.read_only.contains(start))
        misuse("memory is writable and executable at once");
    return EFI_SUCCESS;
}

} // namespace

void machine::add_tpm() {
    install(EFI_TCG2_PROTOCOL{
        .GetCapability =
            [](EFI_TCG2_PROTOCOL *, EFI_TCG2_BOOT_SERVICE_CAPABILITY *capability) EFIAPI {
                FIRMWARE_CALL("GetCapability", "TPM");
                if (capability->Size != 36)
                    return EFI_BUFFER_TOO_SMALL;
                *capability = m.tpm_capability;
                return EFI_SUCCESS;
            },
        .HashLogExtendEvent =
            [](EFI_TCG2_PROTOCOL *, uint64_t flags, uint64_t data, uint64_t size, const EFI_TCG2_EVENT *record) EFIAPI {
                const event e = read_event(flags, data, size, record);
                FIRMWARE_CALL("HashLogExtendEvent", std::to_string(e.index));
                return extend_and_log(e, &m.tpm_events, m.tpm_log_room);
            },
        .GetActivePcrBanks =
            [](EFI_TCG2_PROTOCOL *, uint32_t *banks) EFIAPI {
                FIRMWARE_CALL("GetActivePcrBanks");
                *banks = 0xa;
                return EFI_SUCCESS;
            },
    });
}

void machine::add_cc_registers() {
    install(EFI_CC_MEASUREMENT_PROTOCOL{
        .GetCapability =
            [](EFI_CC_MEASUREMENT_PROTOCOL *, EFI_CC_BOOT_SERVICE_CAPABILITY *capability) EFIAPI {
                FIRMWARE_CALL("GetCapability", "CC");
                if (capability->Size != 20)
                    return EFI_BUFFER_TOO_SMALL;
                capability->SupportedEventLogs = m.cc_log_formats;
                return EFI_SUCCESS;
            },
        .HashLogExtendEvent =
            [](EFI_CC_MEASUREMENT_PROTOCOL *, uint64_t flags, uint64_t data, uint64_t size, const EFI_CC_EVENT *record)
                EFIAPI {
                    const event e = read_event(flags, data, size, record);
                    FIRMWARE_CALL("HashLogExtendEvent", std::to_string(e.index));
                    return extend_and_log(e, &m.cc_events, m.cc_log_room);
                },
        .MapPcrToMrIndex =
            [](EFI_CC_MEASUREMENT_PROTOCOL *, uint32_t pcr, uint32_t *index) EFIAPI {
                FIRMWARE_CALL("MapPcrToMrIndex");
                *index = pcr + 100;
                return EFI_SUCCESS;
            },
    });
}

bytes machine::random_bytes(size_t size) {
    return sha256("random").substr(0, size);
}

void machine::add_rng() {
    install(EFI_RNG_PROTOCOL{.GetRNG = [](EFI_RNG_PROTOCOL *, const EFI_GUID *, size_t size, void *value) EFIAPI {
        FIRMWARE_CALL("GetRNG");
        random_bytes(size).copy(static_cast<char *>(value), size);
        return EFI_SUCCESS;
    }});
}

void machine::add_screen(size_t width, size_t height) {
    screen_width = width;
    screen_height = height;
    screen.assign(width * height, 0x123456);

    const iovec info = hold(le<uint32_t>(0) + le<uint32_t>(width) + le<uint32_t>(height));
    const iovec mode = hold(le<uint64_t>(1) + le(info.iov_base));
    install(EFI_GRAPHICS_OUTPUT_PROTOCOL{
        .Blt = blt, .Mode = pointer_to<EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE>(address_of(mode.iov_base))});
}

void machine::add_console_control() {
    install(EFI_CONSOLE_CONTROL_PROTOCOL{
        [](EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode, BOOLEAN *, BOOLEAN *) EFIAPI {
            FIRMWARE_CALL("GetMode");
            *mode = static_cast<EFI_CONSOLE_CONTROL_SCREEN_MODE>(m.graphics_mode);
            return EFI_SUCCESS;
        },
        [](EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE mode) EFIAPI {
            FIRMWARE_CALL("SetMode");
            m.graphics_mode = mode == 1;
            return EFI_SUCCESS;
        },
    });
}

void machine::add_dt_fixup(size_t room) {
    fixup_room = room;
    install(
        EFI_DT_FIXUP_PROTOCOL{.Fixup = [](EFI_DT_FIXUP_PROTOCOL *, void *blob, size_t *size, uint32_t flags) EFIAPI {
            FIRMWARE_CALL("Fixup");
            if (flags != 3 || *size != m.pages.at(address_of(blob)).size)
                misuse("a fix-up with the wrong flags or size");
            if (std::exchange(m.fixup_asks_first, false) || *size < m.fixup_room) {
                *size = m.fixup_room;
                return EFI_BUFFER_TOO_SMALL;
            }
            memcpy(static_cast<char *>(blob) + m.fixup_room - 4, "FIXD", 4);
            return EFI_SUCCESS;
        }});
}

void machine::add_memory_attributes() {
    install(EFI_MEMORY_ATTRIBUTE_PROTOCOL{
        .SetMemoryAttributes = [](EFI_MEMORY_ATTRIBUTE_PROTOCOL *, uint64_t start, uint64_t size, uint64_t attribute)
                                   EFIAPI { return change_attribute(start, size, attribute, true); },
        .ClearMemoryAttributes = [](EFI_MEMORY_ATTRIBUTE_PROTOCOL *, uint64_t start, uint64_t size, uint64_t attribute)
                                     EFIAPI { return change_attribute(start, size, attribute, false); },
    });
}

void machine::add_edid(const bytes &edid) {
    install(EFI_EDID_DISCOVERED_PROTOCOL{static_cast<uint32_t>(edid.size()),
                                         static_cast<const uint8_t *>(hold(edid).iov_base)});
}

void machine::set_smbios(const bytes &structures, int version) {
    if (version == 3) {
        const bytes entry = patched(bytes(0x18, 0), {{0, "_SM3_"},
                                                     {6, "\x18"},
                                                     {0x0c, le<uint32_t>(structures.size())},
                                                     {0x10, le(hold(structures).iov_base)}});
        set_table("f2fd1544-9794-4a2c-992e-e5bbcf20e394"_guid, hold(entry).iov_base);
        return;
    }

    const uint64_t address = allocate_pages(structures.size() / EFI_PAGE_SIZE + 1, EfiLoaderData, UINT32_MAX);
    pages[address].excused = true;
    structures.copy(pointer_to<char>(address), structures.size());
    const bytes entry =
        patched(bytes(0x1f, 0),
                {{0, "_SM_"}, {5, "\x1f"}, {0x16, le<uint16_t>(structures.size())}, {0x18, le<uint32_t>(address)}});
    set_table("eb9d2d31-2d88-11d3-9a16-0090273fc14d"_guid, hold(entry).iov_base);
}

// An SEV guest.
void machine::make_confidential() {
    const bytes vendor = "AuthenticAMD";
    cpuid_leaves = {{0, {1, get<uint32_t>(vendor, 0), get<uint32_t>(vendor, 8), get<uint32_t>(vendor, 4)}},
                    {1, {0, 0, 1U << 31, 0}},
                    {0x80000000, {0x8000001f}},
                    {0x8000001f, {2}}};
    sev_status = 1;
}

} // namespace corvane::fake

// What the UEFI build takes from cpu.cpp and compiler-runtime.cpp.
namespace corvane {

cpuid_result cpuid(uint32_t leaf) {
    return fake::machine::current().cpuid_leaves[leaf];
}

uint64_t read_msr(uint32_t index) {
    if (index != 0xc0010131 || !fake::machine::current().sev_status)
        fake::misuse("reading a register that the processor does not have");
    return *fake::machine::current().sev_status;
}

uint64_t code_section_address() {
    return fake::CODE_ADDRESS;
}

} // namespace corvane
