// Arguments, the choice of profile, and the command line.
#include "unit/support.h"

namespace corvane {
namespace {

using line = std::optional<std::string>;

const sections THREE_PROFILES{{".linux", kernel_file()}, {".profile", "0"}, {".profile", "1"}, {".profile", "2"}};

TEST(Arguments, FromLoadOptions) {
    const struct {
        bytes options;
        std::string profile;
        line cmdline;
    } rows[] = {
        {utf16("@1 quiet"), "1", "quiet"},
        {utf16("@002   a  b\x7f"
               "c "),
         "2", "a  b c"},
        {utf16("@1"), "1", {}},
        {utf16("@4294967295"), "4294967295", {}},
        {utf16("@4294967296 a"), "0", "@4294967296 a"},
        {utf16("@18446744073709551617"), "0", "@18446744073709551617"},
        {utf16("@1x a"), "0", "@1x a"},
        {utf16("@ 1"), "0", "@ 1"},
        {utf16(" @1"), "0", "@1"},
        {utf16("@1 a\tb"), "0", {}},
        {utf16("a") + "\1\0"s, "0", "a"},       // what follows the NUL is not looked at
        {utf16("abc").substr(0, 5), "0", "ab"}, // no NUL, and an odd byte
        {utf16("  "), "0", {}},
        {"a", "0", {}},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        m.load_stub(pe_file(THREE_PROFILES));
        m.set_load_options(row.options);

        ASSERT_EQ(m.start(), KERNEL_RUNS);
        EXPECT_EQ(m.variable("StubProfile"), row.profile);
        EXPECT_EQ(m.kernel->cmdline, row.cmdline);
    }
}

TEST(Arguments, NullLoadOptionsWithASizeAreNone) {
    test_machine m;
    m.load_stub(pe_file(THREE_PROFILES)).LoadOptionsSize = 10;
    ASSERT_EQ(m.start(), KERNEL_RUNS);
    EXPECT_EQ(m.kernel->cmdline, line{});
}

TEST(Arguments, FromTheShellAsTheyAre) {
    const struct {
        strings arguments;
        std::string profile;
        line cmdline;
    } rows[] = {
        {{"test.efi"}, "0", {}},
        {{"test.efi", "@2"}, "2", {}},
        {{"test.efi", "@2", "a\tb ", "c"}, "2", "a\tb  c"},
        {{"test.efi", "a", "@2"}, "0", "a @2"},
        {{"test.efi", "@2 a"}, "0", "@2 a"},
        {{"test.efi", ""}, "0", {}},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        m.load_stub(pe_file(THREE_PROFILES));
        m.set_load_options(utf16("@1 ignored"));
        m.set_shell_arguments(row.arguments);

        ASSERT_EQ(m.start(), KERNEL_RUNS);
        EXPECT_EQ(m.variable("StubProfile"), row.profile);
        EXPECT_EQ(m.kernel->cmdline, row.cmdline);
    }
}

TEST(CommandLine, CustomOrEmbedded) {
    const struct {
        std::string custom;
        bool secure_boot, has_section, confidential;
        line result;
    } rows[] = {
        {"", false, true, false, "own"},        {"", true, false, false, {}},
        {"typed", false, true, false, "typed"}, {"typed", false, true, true, "typed"},
        {"typed", true, true, false, "own"},    {"typed", true, true, true, "own"},
        {"typed", true, false, false, "typed"}, {"typed", true, false, true, {}},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        m.add_tpm();
        if (row.secure_boot)
            m.enable_secure_boot();
        if (row.confidential)
            m.make_confidential();
        m.load_stub(pe_file({{".linux", kernel_file()}, {row.has_section ? ".cmdline" : ".other", "\town\n"}}));
        m.set_load_options(utf16(row.custom));

        ASSERT_EQ(m.start(), KERNEL_RUNS);
        EXPECT_EQ(m.kernel->cmdline, row.result);
        EXPECT_EQ(m.hashed_into(12), std::vector<bytes>(row.result == "typed", utf16("typed")));
    }
}

TEST(CommandLine, UnderSecureBootAProfileIsLockedByTheSectionThatAppliesToIt) {
    const std::pair<std::string, std::string> rows[] = {
        {"@0 typed", "base"}, {"@1 typed", "one"}, {"@2 typed", "typed"}, // an empty section removes the base's
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        m.enable_secure_boot();
        m.load_stub(pe_file({{".linux", kernel_file()},
                             {".cmdline", "base"},
                             {".profile", "0"},
                             {".profile", "1"},
                             {".cmdline", "one"},
                             {".profile", "2"},
                             {".cmdline", ""}}));
        m.set_load_options(utf16(row.first));

        ASSERT_EQ(m.start(), KERNEL_RUNS);
        EXPECT_EQ(m.kernel->cmdline, row.second);
    }
}

TEST(CommandLine, AddonAndSmbiosTextAreAppendedAndMeasuredEachOnItsOwn) {
    const struct {
        std::string own;
        strings addons;
        std::string smbios;
        bool confidential;
        line result;
        strings measured;
        bool secure_boot = true;
    } rows[] = {
        {"own", {"a\n", " b"}, "\tc ", false, "own a b c", {"a b", "c"}},
        {"own", {"a"}, "c", true, "own a", {"a"}},
        {"own", {}, "c", true, "own", {}, false},
        {"\n", {"a", " ", "b", " "}, " ", false, "a  b", {"a  b"}},
        {"\n", {" "}, "", false, {}, {}},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        m.add_tpm();
        if (row.secure_boot)
            m.enable_secure_boot();
        if (row.confidential)
            m.make_confidential();
        m.set_smbios(smbios_oem_strings({"io.corvane.stub.kernel-cmdline-extra=" + row.smbios}));
        for (size_t i = 0; i < row.addons.size(); i++)
            m.add_file("loader/addons/" + std::to_string(i) + ".addon.efi",
                       pe_file({{".cmdline", row.addons[i]}, {".sig", SIGNED_FOR_FIRMWARE}}));

        ASSERT_EQ(m.boot_with({{".cmdline", row.own}}), KERNEL_RUNS);
        EXPECT_EQ(m.kernel->cmdline, row.result);
        std::vector<bytes> expected;
        std::transform(row.measured.begin(), row.measured.end(), std::back_inserter(expected), utf16);
        EXPECT_EQ(m.hashed_into(12), expected);
    }
}

TEST(CommandLine, IsUsedAlsoWhenItsMeasurementFails) {
    test_machine m;
    m.add_tpm();
    m.fail("HashLogExtendEvent 12");
    m.load_stub(pe_file(THREE_PROFILES));
    m.set_load_options(utf16("typed"));

    ASSERT_EQ(m.start(), KERNEL_RUNS);
    EXPECT_EQ(m.kernel->cmdline, "typed");
    EXPECT_THAT(m.messages(), ElementsAre("tpm_log_load_options: Unable to add load options (i.e. kernel command) line "
                                          "measurement to PCR 12: Device error"));
    EXPECT_EQ(m.kernel->stalled, 2'500'000U);
}

TEST(Flow, EndsBeforeAnythingIsMeasuredOrWritten) {
    const struct {
        bytes image;
        std::string options, failing;
        EFI_STATUS status;
        std::string message;
    } rows[] = {
        {pe_file(THREE_PROFILES), "", "HandleProtocol LoadedImage", EFI_DEVICE_ERROR,
         "run: Error getting a LoadedImageProtocol handle: Device error"},
        {patched(pe_file(THREE_PROFILES), {{PE_MACHINE, le16(0)}}), "a", "", EFI_LOAD_ERROR,
         "find_sections: Unable to locate PE section table: Load error"},
        {pe_file(THREE_PROFILES), "@3 a", "", EFI_NOT_FOUND,
         "find_sections: Unable to locate embedded per-profile PE sections: Not found"},
        {pe_file({{".profile", "0"}, {".linux", kernel_file()}}), "@4294967295", "", EFI_NOT_FOUND,
         "find_sections: Image lacks .linux section."},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        m.add_tpm();
        m.fail(row.failing);
        m.load_stub(row.image);
        m.set_load_options(utf16(row.options));

        EXPECT_EQ(m.start(), row.status);
        EXPECT_THAT(m.messages(), ElementsAre(row.message));
        EXPECT_TRUE(m.tpm_events.empty() && m.variables.empty());
        EXPECT_EQ(m.stalled, 2'500'000U);
    }
}

} // namespace
} // namespace corvane
