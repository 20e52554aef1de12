// What is measured where, and the variables that say so.
#include "unit/support.h"

#include "boot/measure.h"

namespace corvane {
namespace {

// Checks which measurements reach the TPM and the confidential-computing registers, and what is
// reported about them. Two tests call the logging functions directly; the rest boot a stub and
// read the recorded events, variables and messages. Hardware, capabilities and injected failures
// have to be in place before the call or boot. The fake registers count 100 above the PCR, so an
// event for PCR 13 appears in 113.
TEST(Measure, EventsGoToWhicheverDevicesThereAre) {
    // The registers are served before the TPM, and a failure there stops the event: an error at
    // 113 leaves both logs empty, one at 13 leaves the registers' event in place. A full register
    // log is milder: the event is recorded, the TPM still gets its own, and EFI_VOLUME_FULL is
    // returned unless the TPM fails as well.
    const struct {
        bool tpm, cc;
        std::string failing;
        EFI_STATUS status;
        bool in_tpm, in_cc;
        size_t cc_log_room = SIZE_MAX;
    } rows[] = {
        {false, false, "", EFI_SUCCESS, false, false},
        {true, false, "", EFI_SUCCESS, true, false},
        {false, true, "", EFI_SUCCESS, false, true},
        {true, true, "", EFI_SUCCESS, true, true},
        {true, true, "GetCapability CC", EFI_SUCCESS, true, false},
        {true, true, "MapPcrToMrIndex", EFI_NOT_FOUND, false, false},
        {true, true, "HashLogExtendEvent 113", EFI_DEVICE_ERROR, false, false},
        {true, true, "HashLogExtendEvent 13", EFI_DEVICE_ERROR, false, true},
        {false, true, "", EFI_VOLUME_FULL, false, true, 0},
        {true, true, "", EFI_VOLUME_FULL, true, true, 0},
        {true, true, "HashLogExtendEvent 13", EFI_DEVICE_ERROR, false, true, 0},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        if (row.tpm)
            m.add_tpm();
        if (row.cc)
            m.add_cc_registers();
        m.cc_log_room = row.cc_log_room;
        m.fail(row.failing);

        bool measured = false;
        EXPECT_EQ(tpm_log_ipl_event(13, {"data", 4}, u"ab", &measured), row.status);
        // A full log returns an error, so the flag stays false although events went in.
        EXPECT_EQ(measured, row.status == EFI_SUCCESS && (row.in_tpm || row.in_cc));
        // The bool is the element count, giving one expected event or none. The second 13 is the
        // event type, not the PCR.
        EXPECT_EQ(m.tpm_events, std::vector<event>(row.in_tpm, {13, 13, "data", utf16("ab")}));
        EXPECT_EQ(m.cc_events, std::vector<event>(row.in_cc, {113, 13, "data", utf16("ab")}));

        // Tagged events go to the TPM alone, so the flag must drop back to false where there are
        // only registers.
        EXPECT_EQ(tpm_log_tagged_event(12, {"data", 4}, 0xabcd, u"ab", &measured), EFI_SUCCESS);
        EXPECT_EQ(measured, row.tpm);
        EXPECT_EQ(m.cc_events.size(), row.in_cc);
        // The tag and a byte length precede the description: "ab" with its terminator is three
        // UTF-16 units, hence 6.
        if (row.tpm)
            EXPECT_EQ(m.tpm_events.back(), (event{12, 6, "data", le32(0xabcd) + le32(6) + utf16("ab")}));
    }
}

TEST(Measure, RegistersWithoutTheRightLogFormatCountAsAbsent) {
    test_machine m;
    m.add_cc_registers();
    m.cc_log_formats = 1;

    // Starts true to prove that the call clears it.
    bool measured = true;
    EXPECT_EQ(tpm_log_ipl_event(11, {"data", 4}, u"", &measured), EFI_SUCCESS);
    EXPECT_TRUE(!measured && m.cc_events.empty());
}

TEST(Measure, ActiveBanks) {
    // TPMPresentFlag sits at offset 16 of the capability structure, so a Size of 17 just covers it
    // and 16 does not. Protocol 1.0 gives all ones, which keeps it apart from the zero for no TPM
    // or a failed query.
    const struct {
        EFI_TCG2_BOOT_SERVICE_CAPABILITY capability;
        std::string failing, value, message;
    } rows[] = {
        {{.Size = 17, .ProtocolVersion = {2, 0}, .TPMPresentFlag = true}, "", "0x0000000a"},
        {{.Size = 16, .ProtocolVersion = {1, 1}, .TPMPresentFlag = true}, "", "0x00000000"},
        {{.Size = 36, .ProtocolVersion = {1, 1}, .TPMPresentFlag = false}, "", "0x00000000"},
        {{.Size = 36, .ProtocolVersion = {1, 0}, .TPMPresentFlag = true}, "", "0xffffffff"},
        {{.Size = 36, .ProtocolVersion = {1, 1}, .TPMPresentFlag = true},
         "GetActivePcrBanks",
         "0x00000000",
         "tpm_get_active_pcr_banks: Failed to get TPM2 active PCR banks, assuming none: Device error"},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        m.add_tpm();
        m.tpm_capability = row.capability;
        m.fail(row.failing);

        ASSERT_EQ(m.boot_with({}), KERNEL_RUNS);
        EXPECT_EQ(m.variable("LoaderTpm2ActivePcrBanks"), row.value);
        EXPECT_EQ(m.messages(), only(row.message));
    }
}

TEST(Measure, SectionsGoInByTheFixedOrderInTheirMemorySize) {
    test_machine m;
    m.add_cc_registers();
    m.make_confidential();
    const bytes hwids = hwids_section({{chid_of("&"), "a"}});

    // The first of two equal names wins, as .uname shows, but a section of the chosen profile
    // replaces the base one, so .cmdline is "c". Profile 1 is not chosen and its .osrel stays out.
    ASSERT_EQ(m.boot_with({{".efifw", "never"},
                           {".hwids", hwids},
                           {".dtbauto", fdt("a")},
                           {".pcrpkey", "k"},
                           {".pcrsig", "never"},
                           {".sbat", "s", 3},
                           {".uname", "u"},
                           {".uname", "second"},
                           {".dtb", "d"},
                           {".splash", "p"},
                           {".ucode", "m"},
                           {".initrd", "i"},
                           {".cmdline", "base"},
                           {".osrel", "o"},
                           {".dtbaut", "never"},
                           {".profile", "0"},
                           {".cmdline", "c"},
                           {".profile", "1"},
                           {".osrel", "never"}}),
              KERNEL_RUNS);

    std::vector<event> expected;
    // The .sbat section has one byte of data and a memory size of 3, so two zero bytes are
    // measured with it.
    for (const section &s : sections{{".linux", kernel_file()},
                                     {".osrel", "o"},
                                     {".cmdline", "c"},
                                     {".initrd", "i"},
                                     {".ucode", "m"},
                                     {".splash", "p"},
                                     {".dtb", "d"},
                                     {".uname", "u"},
                                     {".sbat", "s\0\0"s},
                                     {".pcrpkey", "k"},
                                     {".profile", "0"},
                                     {".dtbauto", fdt("a")},
                                     {".hwids", hwids}}) {
        expected.push_back({111, 13, s.name + '\0', utf16(s.name)});
        expected.push_back({111, 13, s.contents, utf16(s.name)});
    }
    EXPECT_EQ(m.cc_events, expected);
    EXPECT_EQ(m.variable("StubPcrKernelImage"), "11");
}

TEST(Measure, OneFailureLowersTheFlagSilentlyAndTheRestGoesIn) {
    test_machine m;
    m.add_tpm();
    // The second event for PCR 11 is the contents of .linux, whose name is already in. The
    // variable must then be absent, or it would claim a complete measurement.
    m.fail("HashLogExtendEvent 11", 2);

    ASSERT_EQ(m.boot_with({{".osrel", "o"}}), KERNEL_RUNS);
    EXPECT_THAT(m.hashed_into(11), ElementsAre(".linux\0"s, ".osrel\0"s, "o"));
    EXPECT_FALSE(m.variable("StubPcrKernelImage"));
    EXPECT_THAT(m.messages(), IsEmpty());
}

TEST(Variables, DescribeANetworkBoot) {
    test_machine m;
    m.system_table.Hdr.Revision = 2 << 16 | 5;
    m.load_stub(pe_file({{".linux", kernel_file()}})).DeviceHandle = m.add_device(path_node(3, 0x18, "http://a/b.efi"));
    m.stub->FilePath = nullptr;

    ASSERT_EQ(m.start(), KERNEL_RUNS);
    // Its value is left open here; the rest must be exactly the set below, so an extra variable
    // fails the test.
    m.variables.erase("StubInfo");
    EXPECT_EQ(m.variables, (std::map<std::string, bytes>{{"LoaderDeviceURL", utf16("http://a/b.efi")},
                                                         {"StubDeviceURL", utf16("http://a/b.efi")},
                                                         {"LoaderFirmwareInfo", utf16("Fake 3.05")},
                                                         {"LoaderFirmwareType", utf16("UEFI 2.05")},
                                                         {"LoaderTpm2ActivePcrBanks", utf16("0x00000000")},
                                                         {"StubFeatures", le<uint64_t>(0xfff)},
                                                         {"StubProfile", utf16("0")}}));
    EXPECT_THAT(m.messages(), IsEmpty());
}

} // namespace
} // namespace corvane
