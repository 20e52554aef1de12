// The three ways of starting the kernel.
#include "unit/support.h"

#include "boot/linux.h"

namespace corvane {
namespace {

const std::string BAD_KERNEL = "linux_exec: Bad kernel image: Load error";
const bytes COMPAT = compat_record(1, 8, 0x8664, 0x1004);
const patch FOREIGN{PE_MACHINE, le16(0)}, VERSION_0{PE_IMAGE_VERSION, le16(0)};

patch section_field(size_t index, size_t field, uint32_t value) {
    return {section_header(index, field), le32(value)};
}

std::optional<EFI_STATUS> boot_kernel(machine &m, const bytes &kernel, const std::string &cmdline = "quiet") {
    return m.boot({{".linux", kernel}, {".cmdline", cmdline}, {".initrd", "initrd"}});
}

uint64_t linux_section(const machine &m) {
    return get<uint64_t>(m.stub_as_loaded, offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase)) + 0x1000;
}

TEST(KernelStart, ChoiceOfWayByTheMachine) {
    const struct {
        bool secure_boot, lock, loader, both_security_protocols;
        way taken;
    } rows[] = {
        {false, true, true, true, way::own_loader},      {true, false, false, true, way::own_loader},
        {true, true, false, false, way::own_loader},     {true, true, false, true, way::firmware_loader},
        {true, true, true, false, way::firmware_loader},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        if (row.secure_boot)
            m.enable_secure_boot();
        if (row.loader)
            m.add_shim_loader();
        else if (row.lock)
            m.add_shim_lock();
        if (!row.both_security_protocols)
            m.uninstall<EFI_SECURITY_ARCH_PROTOCOL>();
        m.on_load_image = [&](auto, auto) {
            EXPECT_EQ(testing::Value(m.leftovers(), Contains("a hook")), !row.loader);
        };

        ASSERT_EQ(boot_kernel(m, kernel_file()), KERNEL_RUNS);
        EXPECT_EQ(m.kernel->started_by, row.taken);
        EXPECT_EQ(m.kernel->cmdline, "quiet");
        EXPECT_EQ(m.kernel->initrd, "initrd");
        EXPECT_EQ(m.kernel->entry, address_of(m.kernel->image.ImageBase) + 0x1002);
        EXPECT_EQ(m.kernel->file_path,
                  path_node(1, 3, le32(2) + le(linux_section(m)) + le(linux_section(m) + kernel_file().size())));
    }
}

TEST(KernelStart, ChoiceOfWayByTheKernel) {
    const std::pair<bytes, way> rows[] = {
        {patched(kernel_file(), {VERSION_0, {PE_ENTRY, le32(0)}}), way::handover},
        {patched(kernel_file(), {FOREIGN}), way::handover},
        {patched(kernel_file(compat_record(2, 12, 0x8664, 1) + "skip" + compat_record(1, 8, 0x14c, 1) + COMPAT),
                 {FOREIGN}),
         way::compat_entry},
        {patched(kernel_file(compat_record(0, 8, 0, 0) + COMPAT), {FOREIGN}), way::handover},
        {patched(kernel_file(compat_record(2, 0, 0, 0) + COMPAT), {FOREIGN}), way::handover},
        {patched(kernel_file(compat_record(1, 9, 0x8664, 0x1004)), {FOREIGN}), way::handover},
        {patched(kernel_file(compat_record(1, 8, 0x8664, 0) + COMPAT), {FOREIGN}), way::handover},
        // Sections that reach, or lie, beyond the kernel's end.
        {patched(kernel_file(compat_record(2, 8, 0, 0)), {FOREIGN, section_field(3, VIRTUAL_SIZE, 0x1000)}),
         way::handover},
        {patched(kernel_file(COMPAT), {FOREIGN, section_field(3, VIRTUAL_ADDRESS, 0xfffff000)}), way::handover},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        prepare_way(m, way::firmware_loader);

        ASSERT_EQ(boot_kernel(m, row.first), KERNEL_RUNS);
        EXPECT_EQ(m.kernel->started_by, row.second);
        if (row.second == way::compat_entry)
            EXPECT_EQ(m.kernel->entry, m.kernel->base + 0x1004);
    }
}

TEST(KernelStart, RefusesABadKernel) {
    const bytes good = kernel_file();
    const auto with = [&](const std::vector<patch> &patches) { return patched(good, patches); };
    const std::string base_relocations =
        "pe_kernel_check_no_relocation: Inner kernel image contains base relocations, which we do not support.";
    const std::pair<bytes, std::string> rows[] = {
        {good.substr(0, 0x3f), BAD_KERNEL},
        {good.substr(0, 0x60), BAD_KERNEL},
        {good.substr(0, PE_SECTION_TABLE + 3 * 40 - 1), BAD_KERNEL},
        {with({{0, "ZM"}}), BAD_KERNEL},
        {with({{PE_LFANEW, le32(0xfffffff0)}}), BAD_KERNEL},
        {with({{PE_SIGNATURE + 3, "x"}}), BAD_KERNEL},
        {with({{PE_MACHINE, le16(0x14c)}}), BAD_KERNEL},
        {with({{PE_N_SECTIONS, le16(0)}}), BAD_KERNEL},
        {with({{PE_OPTIONAL_SIZE, le16(0xffff)}}), BAD_KERNEL},
        {with({{PE_MAGIC, le16(0x107)}}), BAD_KERNEL},
        {with({{PE_ENTRY, le32(0)}}), BAD_KERNEL},
        {with({{PE_ENTRY, le32(0x4000)}}), BAD_KERNEL},
        {patched(kernel_file(compat_record(1, 8, 0x8664, 0x5000)), {FOREIGN}), BAD_KERNEL},
        {patched(kernel_file(COMPAT), {FOREIGN}), "linux_exec: Cannot read sections: Load error"},
        {with({{PE_RELOCATION_SIZE, le32(8)}}), base_relocations},
        {with({{PE_MAGIC, le16(0x10b)}, {PE_N_DIRECTORIES - 16, le32(6)}, {PE_RELOCATION_SIZE - 16, le32(8)}}),
         base_relocations},
        {with({section_field(2, RELOCATIONS, 1)}),
         "linux_exec: Inner kernel image contains sections with relocations, which we do not support."},
        {with({section_field(1, VIRTUAL_ADDRESS, 0xfffffff8)}),
         "linux_exec: Invalid PE section, SizeOfRawData + VirtualAddress, overflows"},
        {with({section_field(1, VIRTUAL_SIZE, 0x2001)}), "linux_exec: Section would write outside of memory"},
        {with({section_field(1, VIRTUAL_SIZE, 0xfffff000)}), "linux_exec: Section would write outside of memory"},
        {with({section_field(1, VIRTUAL_SIZE, 10)}),
         "linux_exec: Invalid PE section, raw data size is greater than virtual size"},
        {with({section_field(1, RAW_POINTER, 0xfffffff8)}),
         "linux_exec: Invalid PE section, PointerToRawData + SizeOfRawData overflows"},
        {good.substr(0, 0x200a), "linux_exec: Invalid PE section, raw data extends outside of file"},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        m.add_memory_attributes();
        EXPECT_EQ(boot_kernel(m, row.first), EFI_LOAD_ERROR);
        EXPECT_THAT(m.messages(), ElementsAre(row.second));
        EXPECT_FALSE(m.kernel);
    }
}

TEST(KernelStart, AKernelThatReturnsIsCleanedUpAfter) {
    const struct {
        way taken;
        EFI_STATUS status;
        std::string message;
    } rows[] = {
        {way::own_loader, EFI_ABORTED, "linux_exec: Error starting kernel image: Aborted"},
        {way::firmware_loader, EFI_ABORTED, "load_via_boot_services: Error starting kernel image with shim: Aborted"},
        {way::compat_entry, EFI_ABORTED, "load_via_boot_services: Error starting kernel image with shim: Aborted"},
        {way::handover, EFI_LOAD_ERROR, ""},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        m.add_memory_attributes();
        m.add_console_control();
        m.graphics_mode = true;
        m.kernel_returns = EFI_ABORTED;
        log_error(EFI_SUCCESS, "read me before the kernel starts");

        EXPECT_EQ(boot_kernel(m, prepare_way(m, row.taken, kernel_file(COMPAT))), row.status);
        EXPECT_EQ(m.kernel->started_by, row.taken);
        EXPECT_EQ(m.kernel->stalled, 2'500'000U);
        EXPECT_EQ(m.messages(), only(row.message));
        EXPECT_FALSE(m.graphics_mode);
    }
}

TEST(KernelStart, AKernelThatExitsEndsAsOneThatReturns) {
    for (const way taken : {way::own_loader, way::handover}) {
        strings calls[2], messages[2];
        for (const bool exits : {false, true}) {
            test_machine m;
            m.add_memory_attributes();
            m.kernel_returns = EFI_LOAD_ERROR;
            m.in_kernel = [&] {
                auto *data = static_cast<char16_t *>(m.allocate_pool(8));
                EXPECT_EQ(m.boot_services.Exit(&m, EFI_NOT_READY, 8, data), EFI_INVALID_PARAMETER);
                m.calls.clear();
                if (exits)
                    m.boot_services.Exit(m.stub_handle, EFI_ABORTED, 8, data);
                else
                    m.boot_services.FreePool(data), m.kernel_returns = EFI_ABORTED;
            };

            const auto status = m.boot({{".linux", prepare_way(m, taken)}, {".initrd", "i"}, {".dtb", fdt("a")}});
            EXPECT_EQ(status, exits || taken == way::own_loader ? EFI_ABORTED : EFI_LOAD_ERROR);
            EXPECT_THAT(m.exits, ElementsAre(std::pair{&m, EFI_NOT_READY}));
            calls[exits] = m.calls;
            messages[exits] = m.messages();
        }
        EXPECT_EQ(calls[true], calls[false]);
        EXPECT_EQ(messages[true], messages[false]);
    }
}

TEST(KernelStart, FirmwareFailures) {
    const struct {
        way taken;
        std::string failing;
        size_t nth;
        EFI_STATUS status;
        std::string message;
    } rows[] = {
        {way::own_loader, "HandleProtocol LoadedImage", 2, EFI_DEVICE_ERROR,
         "linux_exec: Cannot get parent loaded image: Device error"},
        {way::own_loader, "SetMemoryAttributes", 1, EFI_DEVICE_ERROR,
         "memory_mark_ro_x: Cannot make kernel image read-only: Device error"},
        {way::own_loader, "ClearMemoryAttributes", 1, EFI_DEVICE_ERROR,
         "memory_mark_ro_x: Cannot make kernel image executable: Device error"},
        {way::own_loader, "LocateDevicePath", 3, EFI_ALREADY_STARTED,
         "linux_exec: Error registering initrd: Already started"},
        {way::firmware_loader, "LoadImage", 1, EFI_LOAD_ERROR,
         "load_via_boot_services: Error loading inner kernel with shim: Load error"},
        {way::firmware_loader, "HandleProtocol LoadedImage", 3, EFI_LOAD_ERROR,
         "load_via_boot_services: Error getting kernel image from protocol from shim: Load error"},
        {way::firmware_loader, "InstallMultipleProtocolInterfaces", 1, EFI_DEVICE_ERROR,
         "load_via_boot_services: Error registering initrd: Device error"},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        m.add_memory_attributes();
        m.fail(row.failing, row.nth);

        EXPECT_EQ(boot_kernel(m, prepare_way(m, row.taken)), row.status);
        EXPECT_THAT(m.messages(), ElementsAre(row.message));
    }
}

TEST(OwnLoader, LaysSectionsOutWithoutStaleMemory) {
    const auto rubbish = [](size_t size) { return bytes(size, '\xa5'); };
    const std::vector<patch> rows[] = {
        {},
        {section_field(2, VIRTUAL_SIZE, 0xffffffff)},                 // cleared as far as it lies inside
        {{PE_N_DIRECTORIES, le32(5)}, {PE_RELOCATION_SIZE, le32(8)}}, // that is no directory entry
        {section_field(3, VIRTUAL_ADDRESS, 0x5000), section_field(3, VIRTUAL_SIZE, 8), {PE_N_SECTIONS, "\4"}},
    };
    FOR_EACH_ROW(patches, rows) {
        test_machine m;
        ASSERT_EQ(boot_kernel(m, patched(kernel_file(), patches)), KERNEL_RUNS);
        EXPECT_EQ(m.pages.at(m.kernel->base).type, EfiLoaderCode);
        EXPECT_TRUE(m.kernel->memory == rubbish(0x1000) + padded("kernel code", 0x1000) + padded("kernel data", 0x800) +
                                            rubbish(0x800) + bytes(0x1000, 0));
    }
}

TEST(OwnLoader, ProtectsTheCodeOfAKernelThatAsksForIt) {
    const std::string missing = "linux_exec: No EFI_MEMORY_ATTRIBUTE_PROTOCOL found, skipping NX_COMPAT support.";
    constexpr size_t FLAGS = 36;
    const struct {
        std::vector<patch> patches;
        bool has_protocol;
        uint32_t uefi_minor;
        std::map<uint64_t, uint64_t> protected_ranges;
        std::string message;
    } rows[] = {
        {{section_field(2, FLAGS, 0x20)}, true, 100, {{0x1000, 0x1000}}},
        {{section_field(0, FLAGS, 0x20), section_field(1, FLAGS, 0x20000000)},
         true,
         100,
         {{0x1000, 0x1000}, {0x2000, 0x800}}},
        {{{PE_DLL_FLAGS, le16(0)}}, true, 100},
        {{}, false, 90},
        {{}, false, 100, {}, missing},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        m.system_table.Hdr.Revision = 2 << 16 | row.uefi_minor;
        if (row.has_protocol)
            m.add_memory_attributes();

        ASSERT_EQ(boot_kernel(m, patched(kernel_file(), row.patches)), KERNEL_RUNS);
        std::map<uint64_t, uint64_t> expected;
        for (const auto &[offset, size] : row.protected_ranges)
            expected[m.kernel->base + offset] = size;
        EXPECT_EQ(m.kernel->read_only, expected);
        EXPECT_EQ(m.kernel->executable, expected);
        EXPECT_EQ(m.messages(), only(row.message));
    }
}

TEST(FirmwareLoader, OverrideAdmitsTheVeryKernelAndNothingElse) {
    test_machine m;
    m.on_load_image = [&](const EFI_DEVICE_PATH_PROTOCOL *path, iovec kernel) {
        const auto verdict = [&](const EFI_DEVICE_PATH_PROTOCOL *p, const void *data, size_t size) {
            return m.security2->FileAuthentication(m.security2, p, data, size, false);
        };
        const auto *same_path = m.hold_path(path_bytes(path));
        const iovec same_bytes = m.hold(bytes_at(kernel.iov_base, kernel.iov_len));

        EXPECT_EQ(verdict(same_path, kernel.iov_base, kernel.iov_len), EFI_SECURITY_VIOLATION);
        EXPECT_EQ(verdict(path, same_bytes.iov_base, kernel.iov_len), EFI_SECURITY_VIOLATION);
        EXPECT_EQ(verdict(path, kernel.iov_base, kernel.iov_len - 1), EFI_SECURITY_VIOLATION);
        EXPECT_EQ(verdict(path, kernel.iov_base, kernel.iov_len + 1), EFI_SECURITY_VIOLATION);
        EXPECT_EQ(m.security->FileAuthenticationState(m.security, 0, same_path), EFI_SECURITY_VIOLATION);
    };
    EXPECT_EQ(boot_kernel(m, prepare_way(m, way::firmware_loader)), KERNEL_RUNS);
    EXPECT_THAT(m.calls, Contains("LoadImage"));
}

TEST(Handover, RefusesBeforeItAllocates) {
    const bytes good = patched(kernel_file(), {VERSION_0}).substr(0, 0x1000);
    const std::pair<std::vector<patch>, std::string> rows[] = {
        {{{0x1fe, "xx"}}, "Unsupported kernel image."},
        {{{0x205, "s"}}, "Unsupported kernel image."},
        {{{0x206, le16(0x20a)}}, "Kernel too old."},
        {{{0x234, "\0"s}}, "Kernel is not relocatable."},
        {{{0x206, le16(0x20c)}, {0x236, le16(0xfff7)}}, "Kernel does not support EFI handover protocol."},
        {{{0x264, le32(0x800)}}, "Unsupported kernel image."},
        {{{0x264, le32(0xfffffff0)}}, "Unsupported kernel image."},
        {{{0x1f1, "\xff"}}, "Unsupported kernel image."},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        m.fail("AllocatePages", 0);
        EXPECT_EQ(linux_exec(&m, u"", m.hold(patched(good, row.first)), {}), EFI_UNSUPPORTED);
        EXPECT_THAT(m.messages(), ElementsAre("linux_exec_efi_handover: " + row.second));
    }

    test_machine m;
    EXPECT_EQ(boot_kernel(m, good.substr(0, 0xfff)), EFI_LOAD_ERROR);
    EXPECT_THAT(m.messages(), IsEmpty());
}

TEST(Handover, PlacesThingsWhereTheKernelCanReachThem) {
    const struct {
        uint16_t version, xloadflags;
        bool stub_is_low, can_4g;
    } rows[] = {
        {0x20f, 0x0a, false, true},
        {0x20f, 0x08, false, false},
        {0x20b, 0x02, false, false},
        {0x20f, 0x08, true, false},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        m.prefers_low_memory = row.stub_is_low;
        const bytes kernel =
            patched(kernel_file(), {VERSION_0, {0x206, le16(row.version)}, {0x236, le16(row.xloadflags)}});
        ASSERT_EQ(boot_kernel(m, kernel), KERNEL_RUNS);

        const bytes &params = m.kernel->boot_params;
        const uint64_t start = row.stub_is_low ? linux_section(m) : m.kernel->base;
        EXPECT_LE(start + kernel.size(), UINT32_MAX);
        EXPECT_TRUE(bytes_at(pointer_to(start), kernel.size()) == kernel);
        EXPECT_EQ(m.pages.at(m.kernel->base).type, EfiLoaderCode);
        EXPECT_EQ(m.kernel->entry, start + 0x810);
        EXPECT_EQ(get<uint32_t>(params, 0x214), start + 0x600);

        const uint64_t initrd = uint64_t{get<uint32_t>(params, 0xc0)} << 32 | get<uint32_t>(params, 0x218);
        EXPECT_EQ(m.kernel->initrd, "initrd");
        EXPECT_EQ(initrd > UINT32_MAX, row.can_4g);
        EXPECT_EQ(initrd == linux_section(m) + kernel.size() + 0x1000, row.can_4g || row.stub_is_low);

        EXPECT_EQ(m.kernel->cmdline, "quiet");
        EXPECT_EQ(get<uint32_t>(params, 0xc8) == 0 && get<uint32_t>(params, 0x228) < 0xa0000, !row.can_4g);
        EXPECT_EQ(m.kernel->boot_params_address > UINT32_MAX, row.can_4g);
    }
}

TEST(Handover, BootParamsHoldTheHeaderAsFarAsItGoesAndNothingElse) {
    for (const auto &[jump, copied] : {std::pair{"\x6a", 0x77}, {"\x50", 0x61}}) {
        test_machine m;
        const bytes kernel =
            patched(kernel_file(), {VERSION_0, {0x1f1, "\0"s}, {0x201, jump}, {0x218, "stalestale"}, {0x228, "junk"}});
        ASSERT_EQ(m.boot({{".linux", kernel}}), KERNEL_RUNS);

        EXPECT_EQ(m.kernel->boot_params, patched(bytes(4096, 0), {{0x1f1, kernel.substr(0x1f1, copied)},
                                                                  {0x1f1, "\4"},
                                                                  {0x210, "\xff"},
                                                                  {0x214, le32(m.kernel->base + 0xa00) + bytes(8, 0)},
                                                                  {0x228, le32(0)}}));
        EXPECT_EQ(m.kernel->entry, m.kernel->base + 0xc00 + (copied == 0x77 ? 0x10 : 0));
    }
}

TEST(Handover, CommandLineIsNarrowedAndCut) {
    const struct {
        std::string given;
        uint32_t limit;
        std::string seen;
    } rows[] = {
        {"a\xc3\xa9~z", 100, "a ~z"},
        {"a\xc5\x81z", 100, "a z"}, // U+0141, whose low byte is a letter
        {"abcdef", 4, "abcd"},
        {std::string(5000, 'x'), 4096, std::string(4096, 'x')},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        ASSERT_EQ(boot_kernel(m, patched(kernel_file(), {VERSION_0, {0x238, le32(row.limit)}}), row.given),
                  KERNEL_RUNS);
        EXPECT_EQ(m.kernel->cmdline, row.seen);
    }
}

} // namespace
} // namespace corvane
