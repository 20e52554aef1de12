// A boot that uses everything, repeated with each of its firmware calls failing in turn, and with the event logs
// running full at each point.
#include "unit/support.h"

namespace corvane {
namespace {

// Every input holds a marker, by which it is recognised wherever it turns up.
const struct {
    std::string variable;
    uint32_t pcr;
    strings markers;
} RECORDS[] = {
    {"StubPcrKernelImage", 11, {"<initrd>", "<ucode>", "<osrel>", "<pcrpkey>", "<profile>", "<dtbauto>"}},
    {"StubPcrKernelParameters",
     12,
     {"<typed>", "<smbios>", "<text-a>", "<text-b>", "<initrd-a>", "<initrd-b>", "<ucode-a>", "<ucode-b>", "<dtb-a>",
      "<dtb-b>", "<cred>", "<global-cred>"}},
    {"StubPcrInitRDSysExts", 13, {"<sysext>", "<global-sysext>"}},
    {"StubPcrInitRDConfExts", 12, {"<confext>", "<global-confext>"}},
};

bytes addon(const std::string &name, const char *signature) {
    return pe_file({{".cmdline", "<text-" + name + ">"},
                    {".initrd", "<initrd-" + name + ">"},
                    {".ucode", "<ucode-" + name + ">"},
                    {".dtb", fdt("<dtb-" + name + ">")},
                    {".uname", "6.1"},
                    {".sig", signature}});
}

void set_up_everything(machine &m, way taken) {
    m.add_tpm();
    m.add_rng();
    m.add_screen(4, 4);
    m.add_console_control();
    m.add_dt_fixup(5000);
    m.add_memory_attributes();
    m.add_edid(padded(from_hex("00ffffffffffff0009e50a1b"), 128));
    m.set_smbios(smbios_system("M", "F", "P", "S") +
                 smbios_oem_strings({"io.corvane.stub.kernel-cmdline-extra=<smbios>"}));
    m.variables = {{"LoaderFeatures", le(0UL)}, {"LoaderSystemToken", "token"}};
    m.boot_disk->media.IoAlign = 8192;

    // The firmware's devicetree, with which the image's is chosen, has to be back in the end. Without one, .hwids
    // decides.
    if (taken != way::own_loader)
        m.set_table(DEVICETREE_TABLE,
                    m.hold(fdt_from_structure(be(1) + be(0) + fdt_property(6, "<dtbauto>\0"s))).iov_base);

    const std::string own = "EFI/Linux/test.efi.extra.d/";
    m.esp->root.add("loader/random-seed", bytes(40, 's'));
    m.add_file("loader/addons/a.addon.efi", addon("a", SIGNED_FOR_SHIM));
    m.add_file(own + "b.addon.efi", addon("b", SIGNED_FOR_FIRMWARE));
    m.add_file(own + "x.cred", "<cred>");
    m.add_file(own + "x.raw", "<sysext>");
    m.add_file(own + "x.confext.raw", "<confext>");
    m.add_file("loader/credentials/x.cred", "<global-cred>");
    m.add_file("loader/extensions/x.raw", "<global-sysext>");
    m.add_file("loader/extensions/x.confext.raw", "<global-confext>");

    m.load_stub(pe_file({{".linux", prepare_way(m, taken)},
                         {".initrd", "<initrd>"},
                         {".ucode", "<ucode>"},
                         {".osrel", "<osrel>"},
                         {".pcrsig", "sig"},
                         {".pcrpkey", "<pcrpkey>"},
                         {".uname", "6.1.0"},
                         {".splash", bmp_file({1, 1, 24, "pixl"})},
                         {".dtbauto", fdt("<dtbauto>")},
                         {".hwids", hwids_section({{chid_of("M&F"), "<dtbauto>"}})},
                         {".profile", "0"},
                         {".profile", "<profile>"}}));
    m.set_load_options(utf16("@1 <typed>"));
    m.kernel_returns = EFI_ABORTED;
}

bool reached_kernel(const machine &m, const std::string &marker) {
    return contains(m.kernel->cmdline.value_or("") + m.kernel->initrd.value_or(""), marker) ||
           (m.kernel->devicetree == fdt(marker));
}

bool holds(const bytes &data, const std::string &marker) {
    return contains(data, marker) || contains(data, utf16(marker).substr(0, 2 * marker.size()));
}

bool was_measured(const test_machine &m, uint32_t pcr, const std::string &marker) {
    const std::vector<bytes> hashed = m.hashed_into(pcr);
    return std::any_of(hashed.begin(), hashed.end(), [&](const bytes &data) { return holds(data, marker); });
}

void check_claims(const test_machine &m, const std::vector<bytes> &complete_pcr11) {
    for (const auto &[variable, pcr, markers] : RECORDS)
        for (const std::string &marker : markers)
            if (m.variables.contains(variable) && reached_kernel(m, marker))
                EXPECT_TRUE(was_measured(m, pcr, marker))
                    << variable << " is written, but " << marker << " was not measured";

    if (m.variables.contains("StubPcrKernelImage"))
        EXPECT_TRUE(m.hashed_into(11) == complete_pcr11);
    if (m.variables.contains("StubPcrKernelParameters") && reached_kernel(m, "<profile>"))
        EXPECT_THAT(m.hashed_into(12), Contains(utf16("1")));
}

// What a call that fails during the clean-up should itself have undone. The fake excuses blocks and images by itself.
strings excused_by(const machine &m, const std::string &call) {
    const auto times_called = std::count(m.calls.begin(), m.calls.end(), call);
    const bool is_last = std::count(m.calls.begin(), m.calls.begin() + m.failing_call + 1, call) == times_called;

    if (call == "HandleProtocol LoadFile2" || call == "UninstallMultipleProtocolInterfaces")
        return {"a pool block", "the initrd device"};
    if (m.kernel && call.ends_with("MemoryAttributes"))
        return {"memory attributes"};
    if (call == "InstallConfigurationTable" && is_last)
        return {"pages"};
    return {};
}

class EveryCallMayFail : public testing::TestWithParam<way> {};

TEST_P(EveryCallMayFail, AndTheStubKeepsItsPromises) {
    strings calls;
    std::vector<bytes> complete_pcr11;
    {
        test_machine m;
        set_up_everything(m, GetParam());
        m.start();
        calls = m.calls;
        complete_pcr11 = m.hashed_into(11);

        // Without a fault everything must take part, or the sweep would prove little.
        ASSERT_EQ(m.kernel.value().started_by, GetParam());
        ASSERT_TRUE(m.table(SEED_TABLE) && m.screen[5] != 0 && m.screen[5] != 0x123456);
        for (const auto &[variable, pcr, markers] : RECORDS)
            for (const std::string &marker : markers) {
                const bool replaced = marker == "<dtbauto>" || marker == "<dtb-a>";
                ASSERT_TRUE(m.variables.contains(variable) && was_measured(m, pcr, marker)) << marker;
                ASSERT_EQ(reached_kernel(m, marker), !replaced) << marker;
            }
    }

    for (size_t i = 0; i < calls.size() && !HasFailure(); i++) {
        SCOPED_TRACE("failing call " + std::to_string(i) + ": " + calls[i]);
        test_machine m;
        set_up_everything(m, GetParam());
        const void *devicetree = m.table(DEVICETREE_TABLE);
        m.failing_call = i;

        try {
            const std::optional<EFI_STATUS> status = m.start();
            EXPECT_NE(status, EFI_SUCCESS);
        } catch (halted) {
            // The pages around an aligned buffer are given back by the allocator, and under its rule.
            EXPECT_THAT(calls[i], testing::AnyOf("AllocatePool", "AllocatePages", "FreePages"));
            EXPECT_THAT(m.console, HasSubstr("Assertion 'BS->" + calls[i]));
            continue;
        }

        if (m.kernel)
            check_claims(m, complete_pcr11);

        m.expected_leftovers = excused_by(m, calls[i]);
        if (calls[i] != "InstallConfigurationTable" || m.expected_leftovers.empty())
            EXPECT_EQ(m.table(DEVICETREE_TABLE), devicetree);
    }
}

INSTANTIATE_TEST_SUITE_P(Way, EveryCallMayFail, testing::Values(way::own_loader, way::firmware_loader, way::handover));

TEST(EventLog, MayRunFullAtAnyPointAndTheKernelGetsAllThatWasExtended) {
    struct result {
        std::vector<event> tpm_events, cc_events;
        kernel_view kernel;
        std::map<std::string, bytes> variables;
    };
    const auto boot_with_room = [](size_t machine::*log_room, size_t room) {
        test_machine m;
        set_up_everything(m, way::own_loader);
        m.add_cc_registers();
        m.*log_room = room;
        m.start();
        return result{m.tpm_events, m.cc_events, m.kernel.value(), m.variables};
    };
    const result whole = boot_with_room(&machine::tpm_log_room, SIZE_MAX);

    for (const auto &[log_room, events] :
         {std::pair{&machine::tpm_log_room, whole.tpm_events}, {&machine::cc_log_room, whole.cc_events}})
        for (size_t room = 0; room < events.size() && !HasFailure(); room++) {
            SCOPED_TRACE("first event without room: " + std::to_string(room) + " of " + std::to_string(events.size()));
            const result cut = boot_with_room(log_room, room);

            EXPECT_TRUE(cut.tpm_events == whole.tpm_events && cut.cc_events == whole.cc_events);
            EXPECT_EQ(cut.kernel.cmdline, whole.kernel.cmdline);
            EXPECT_TRUE(cut.kernel.initrd == whole.kernel.initrd && cut.kernel.devicetree == whole.kernel.devicetree);

            for (const auto &[variable, pcr, markers] : RECORDS) {
                bool all_logged = true;
                for (size_t i = room; i < events.size(); i++)
                    for (const std::string &marker : markers)
                        all_logged &= !holds(events[i].hashed, marker);
                EXPECT_EQ(cut.variables.contains(variable), all_logged) << variable;
            }
        }
}

} // namespace
} // namespace corvane
