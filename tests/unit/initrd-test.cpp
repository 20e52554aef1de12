// Side-car archives, add-ons, and the initrd that is made of them.
#include "unit/support.h"

#include "boot/cpio.h"
#include "boot/initrd-loader.h"
#include "boot/shim.h"
#include "boot/stub/initrd.h"

namespace corvane {
namespace {

const std::string DROP_IN = "EFI/Linux/test.efi.extra.d/";

bytes credentials(const strings &names) {
    std::vector<cpio_entry> entries{{".extra", 0555}, {".extra/global_credentials", 0500}};
    for (const std::string &name : names)
        entries.push_back({".extra/global_credentials/" + name, 0400, name});
    return cpio_archive(entries);
}

void add_credentials(machine &m, const strings &names) {
    m.add_file("loader/credentials/.", "").is_directory = true;
    for (const std::string &name : names)
        m.boot_volume->root.find(u"loader\\credentials")->children.push_back({widen(name), false, name});
}

TEST(SideCars, TakeOnlyPlainNamesInAFixedOrder) {
    const std::string longest = std::string(250, 'n') + ".cred";
    strings taken{"a.CRED", "Z.cred", longest}; // upper case sorts first
    for (char c = 'z'; c > 'a'; c--)            // more than the list first has room for
        taken.push_back(c + ".cred"s);

    test_machine m;
    add_credentials(m, taken);
    add_credentials(m,
                    {".hidden.cred", "caf\xe9.cred", "n" + longest, "x.cred.bak", "x/../../../init.cred", "x\\y.cred"});
    m.add_file("loader/credentials/folder.cred/inner.cred", "");

    ASSERT_EQ(m.boot_with({}), KERNEL_RUNS);
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(m.kernel->initrd, credentials(taken));
    EXPECT_THAT(m.messages(), IsEmpty());
}

TEST(SideCars, Failures) {
    const struct {
        std::string failing;
        size_t nth;
        std::optional<bytes> initrd;
        std::string message;
    } rows[] = {
        {"Read b.cred", 1, credentials({"a.cred", "c.cred"}), "Failed to read b.cred, ignoring: Device error"},
        {"OpenVolume", 5, {}, "Unable to open root directory: Device error"},
        {"Open \\loader\\credentials", 1, {}, "Failed to open extra directory of loaded image: Device error"},
        {"Read credentials", 3, {}, "Failed to read extra directory of loaded image: Device error"},
        {"HashLogExtendEvent 12",
         1,
         {},
         "Unable to add cpio TPM measurement for PCR 12 (Global credentials initrd), ignoring: Device error"},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        m.add_tpm();
        add_credentials(m, {"a.cred", "b.cred", "c.cred"});
        m.fail(row.failing, row.nth);

        ASSERT_EQ(m.boot_with({}), KERNEL_RUNS);
        EXPECT_EQ(m.kernel->initrd, row.initrd);
        EXPECT_THAT(m.messages(), ElementsAre("pack_cpio: " + row.message));
    }
}

TEST(SideCars, AFileAbove16GibIsLeftOutWithoutAllocating) {
    test_machine m;
    add_credentials(m, {"a.cred"});
    m.add_file("loader/credentials/huge.cred", "").claimed_size = (uint64_t{16} << 30) + 1;

    ASSERT_EQ(m.boot_with({}), KERNEL_RUNS);
    EXPECT_EQ(m.kernel->initrd, credentials({"a.cred"}));
    EXPECT_THAT(m.messages(), ElementsAre("pack_cpio: Failed to read huge.cred, ignoring: Bad buffer size"));
}

TEST(Cpio, WritesEveryParentAndRefusesWhatTheFormatCannotHold) {
    test_machine m;
    iovec archive{};
    EXPECT_EQ(pack_cpio_literal("", size_t{1} << 32, "a", u"f", 0700, 0600, &archive), EFI_LOAD_ERROR);
    EXPECT_THAT(m.messages(), ElementsAre("pack_cpio_literal: Failed to pack cpio file f: Load error"));

    ASSERT_EQ(pack_cpio_literal("x", 1, "/a//b/c", u"f", 0700, 0600, &archive), EFI_SUCCESS);
    EXPECT_EQ(bytes_at(archive.iov_base, archive.iov_len),
              cpio_archive({{"/a", 0555}, {"/a//b", 0555}, {"/a//b/c", 0700}, {"/a//b/c/f", 0600, "x"}}));
    free_pool(archive.iov_base);
}

TEST(Initrd, HasItsPiecesInTheFixedOrder) {
    test_machine m;
    m.add_file("loader/addons/a.addon.efi", pe_file({{".ucode", "Ua"}, {".initrd", "Ia"}}));
    m.add_file(DROP_IN + "0.addon.efi", pe_file({{".ucode", "U0"}, {".initrd", "I0"}}));
    for (const std::string &path :
         {DROP_IN + "c.cred", DROP_IN + "s.raw", DROP_IN + "e.confext.raw", "loader/credentials/c.cred"s,
          "loader/extensions/s.raw"s, "loader/extensions/e.confext.raw"s})
        m.add_file(path, "x");

    ASSERT_EQ(m.boot_with({{".initrd", "I"},
                           {".ucode", "U"},
                           {".osrel", "x"},
                           {".pcrpkey", "x"},
                           {".pcrsig", "x"},
                           {".profile", "x"}}),
              KERNEL_RUNS);

    bytes expected = "U0\0\0Ua\0\0U\0\0\0I\0\0\0"s;
    for (const auto &[kind, name] :
         {std::pair{"credentials"s, "/c.cred"}, {"sysext", "/s.raw"}, {"confext", "/e.confext.raw"}})
        for (const std::string &folder : {".extra/" + kind, ".extra/global_" + kind}) {
            const uint32_t mask = kind == "credentials" ? 0700 : 0777;
            expected += cpio_archive({{".extra", 0555}, {folder, 0555 & mask}, {folder + name, 0444 & mask, "x"}});
        }
    for (const char *name : {"tpm2-pcr-signature.json", "tpm2-pcr-public-key.pem", "os-release", "profile"})
        expected += cpio_archive({{".extra", 0555}, {".extra/"s + name, 0444, "x"}});
    EXPECT_EQ(m.kernel->initrd, expected + "Ia\0\0I0\0\0"s);
}

TEST(Initrd, AnAddonThatCannotBeMeasuredIsLeftOutWithThoseAfterIt) {
    const struct {
        size_t failing_event;
        bytes initrd;
        std::string message;
    } rows[] = {
        {2, "Uc..Ia..Ib..Ic..",
         "measure_and_append_ucode_addons: Unable to extend PCR 12 with UCODE addon 'b.addon.efi': Device error"},
        {5, "Uc..Ub..Ua..Ia..",
         "measure_and_append_initrd_addons: Unable to extend PCR 12 with INITRD addon 'b.addon.efi': Device error"},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        m.add_tpm();
        for (const std::string name : {"a", "b", "c"})
            m.add_file("loader/addons/" + name + ".addon.efi",
                       pe_file({{".ucode", "U" + name + ".."}, {".initrd", "I" + name + ".."}}));
        m.fail("HashLogExtendEvent 12", row.failing_event);

        ASSERT_EQ(m.boot_with({}), KERNEL_RUNS);
        EXPECT_EQ(m.kernel->initrd, row.initrd);
        EXPECT_THAT(m.messages(), ElementsAre(row.message));
        EXPECT_THAT(m.tpm_events, Contains(event{12, 6, "Uc..", le32(0xdac08e1a) + le32(24) + utf16("c.addon.efi")}));
        EXPECT_THAT(m.tpm_events, Contains(event{12, 6, "Ia..", le32(0x49dffe0f) + le32(24) + utf16("a.addon.efi")}));
    }
}

TEST(Initrd, IsCombinedBelow4GibWherePossible) {
    for (const bool has_low_memory : {true, false}) {
        test_machine m;
        m.has_low_memory = has_low_memory;
        const iovec pieces[] = {m.hold(bytes(4095, 'a')), m.hold("b")};
        initrd_slots slots;
        iovec combined{};
        page_allocation pages;

        ASSERT_EQ(combine_initrds(pieces, 2, &slots, &combined, &pages), EFI_SUCCESS);
        EXPECT_EQ(bytes_at(combined.iov_base, combined.iov_len), bytes(4095, 'a') + "\0b\0\0\0"s);
        EXPECT_EQ(pages.addr <= UINT32_MAX, has_low_memory);

        const iovec too_much[] = {pieces[1], {"", SIZE_MAX - 4}};
        EXPECT_EQ(combine_initrds(too_much, 2, &slots, &combined, &pages), EFI_OUT_OF_RESOURCES);
    }
}

TEST(Initrd, NoPayloadByteIsMovedMoreOftenThanNeeded) {
    constexpr size_t SIZE = 1 << 20, SMALL_CHANGE = 32 << 10;
    for (const bool two_pieces : {false, true}) {
        test_machine m;
        const bytes kernel =
            patched(pe_file({{".text", bytes(SIZE, 'k')}}), {{PE_ENTRY, le32(0x1000)}, {PE_IMAGE_VERSION, "\1"}});
        ASSERT_EQ(m.boot({{".linux", kernel}, {".initrd", bytes(SIZE, 'i')}, {".ucode", two_pieces ? "u" : ""}}),
                  KERNEL_RUNS);

        // The kernel is laid out once, and pulls the initrd once.
        EXPECT_LT(m.bytes_moved, (two_pieces ? 3 : 2) * SIZE + SMALL_CHANGE);
    }
}

TEST(InitrdDevice, ServesOneBlob) {
    test_machine m;
    EFI_HANDLE handle = nullptr, second = nullptr;
    ASSERT_EQ(register_initrd_loader(m.hold("initrd"), &handle), EFI_SUCCESS);
    EXPECT_EQ(register_initrd_loader(m.hold("other"), &second), EFI_ALREADY_STARTED);

    auto *loader = m.protocol_on<EFI_LOAD_FILE2_PROTOCOL>(handle);
    char buffer[10] = "";
    size_t size = 5;
    EXPECT_EQ(loader->LoadFile(loader, nullptr, false, &size, buffer), EFI_INVALID_PARAMETER);
    EXPECT_EQ(loader->LoadFile(loader, &END_ENTIRE_NODE, true, &size, buffer), EFI_UNSUPPORTED);
    EXPECT_EQ(loader->LoadFile(loader, &END_ENTIRE_NODE, false, &size, buffer), EFI_BUFFER_TOO_SMALL);
    EXPECT_TRUE(size == 6 && buffer[0] == 0);

    size = sizeof(buffer);
    EXPECT_EQ(loader->LoadFile(loader, &END_ENTIRE_NODE, false, &size, buffer), EFI_SUCCESS);
    EXPECT_EQ(bytes_at(buffer, size), "initrd");
    unregister_initrd_loader(handle);
}

TEST(Addons, OneThatDoesNotFitIsPassedOver) {
    const section text{".cmdline", "first"};
    const std::string unreadable =
        "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in a.addon.efi, ignoring: Load error";
    const std::pair<bytes, std::string> rows[] = {
        {pe_file({text, {".uname", "6.1"}}), ""},
        {pe_file({text, {".uname", "6.1.0", 20}}), ""},
        {pe_file({text, {".uname", "6.1.0-1"}}), ".uname mismatch between a.addon.efi and UKI, ignoring"},
        {pe_file({text, {".linux", "k"}}), "a.addon.efi is a UKI, not an addon, ignoring."},
        {pe_file({{".linux", "k"}}),
         "No applicable .cmdline/.dtb/.dtbauto/.initrd/.ucode sections found in a.addon.efi, ignoring."},
        {patched(pe_file({text}), {{PE_MACHINE, le16(0x14c)}}), unreadable},
        {patched(pe_file({text}), {{section_header(0, VIRTUAL_SIZE), le32(0x1001)}}), unreadable},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        m.add_memory_attributes();
        max_log_level = LOG_DEBUG;
        m.add_file("loader/addons/a.addon.efi", row.first);
        m.add_file("loader/addons/b.addon.efi", pe_file({{".cmdline", "second"}}));
        m.boot_volume->root.find(u"loader\\addons")->children.push_back({u"x\\c.addon.efi", false, pe_file({text})});

        ASSERT_EQ(m.boot_with({{".uname", "6.1.0"}}), KERNEL_RUNS);
        EXPECT_EQ(m.kernel->cmdline, row.second.empty() ? "first second" : "second");
        EXPECT_EQ(m.messages(), only(row.second.empty() ? "" : "load_addons: " + row.second));
    }
}

TEST(Addons, AnImageWithoutAReleaseTakesOneWithAny) {
    test_machine m;
    m.add_file("loader/addons/a.addon.efi", pe_file({{".cmdline", "taken"}, {".uname", "6.1"}}));
    ASSERT_EQ(m.boot_with({}), KERNEL_RUNS);
    EXPECT_EQ(m.kernel->cmdline, "taken");
}

TEST(Addons, AFailureEndsTheDirectoryAndKeepsWhatCameBefore) {
    const std::string global = "load_all_addons: Error loading global addons, ignoring: Device error";
    const struct {
        std::string failing;
        size_t nth;
        std::string cmdline;
        strings messages;
    } rows[] = {
        {"Open \\loader\\addons",
         1,
         "own",
         {"load_addons_from_dir: Failed to open addons directory '\\loader\\addons': Device error", global}},
        {"Read addons",
         2,
         "own",
         {"load_addons_from_dir: Failed to read addons directory of loaded image: Device error", global}},
        {"HandleProtocol DevicePath",
         3,
         "a own",
         {"load_addons: Error making device path for \\loader\\addons\\b.addon.efi: Device error", global}},
        {"HandleProtocol LoadedImage",
         3,
         "a own",
         {"load_addons: Failed to find protocol in b.addon.efi: Device error", global}},
        {"OpenVolume",
         3,
         "a b c",
         {"load_addons: Unable to open root directory: Device error",
          "load_all_addons: Error loading UKI-specific addons, ignoring: Device error"}},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        for (const std::string name : {"a", "b", "c"})
            m.add_file("loader/addons/" + name + ".addon.efi", pe_file({{".cmdline", name}}));
        m.add_file(DROP_IN + "own.addon.efi", pe_file({{".cmdline", "own"}}));
        m.fail(row.failing, row.nth);

        ASSERT_EQ(m.boot_with({}), KERNEL_RUNS);
        EXPECT_EQ(m.kernel->cmdline, row.cmdline);
        EXPECT_EQ(m.messages(), row.messages);
    }
}

TEST(Addons, AFileInPlaceOfTheDirectoryIsAnError) {
    test_machine m;
    m.add_file("loader/addons", "");
    ASSERT_EQ(m.boot_with({}), KERNEL_RUNS);
    EXPECT_THAT(m.messages(), Contains(HasSubstr("Failed to open addons directory '\\loader\\addons': Load error")));
}

// The fake firmware asks both security protocols, and the older one without the file's bytes.
TEST(Addons, UnderSecureBootNeedTheFirmwaresOrTheLocksConsent) {
    for (const bool has_lock : {false, true}) {
        test_machine m;
        m.enable_secure_boot();
        if (has_lock)
            m.add_shim_lock();
        m.add_file("loader/addons/a.addon.efi", pe_file({{".cmdline", "firmware"}, {".sig", SIGNED_FOR_FIRMWARE}}));
        m.add_file("loader/addons/b.addon.efi", pe_file({{".cmdline", "unsigned"}}));
        m.add_file("loader/addons/c.addon.efi", pe_file({{".cmdline", "shim"}, {".sig", SIGNED_FOR_SHIM}}));
        m.kernel_returns = EFI_ABORTED;

        EXPECT_EQ(m.boot_with({}), EFI_ABORTED);
        EXPECT_EQ(m.kernel->cmdline, has_lock ? "firmware shim" : "firmware");
    }
}

TEST(Addons, TheLockIsNotAskedAboutMoreThanItCanSee) {
    test_machine m;
    m.add_shim_lock();
    EXPECT_TRUE(shim_lock_validator(nullptr, nullptr, SIGNED_FOR_SHIM, sizeof(SIGNED_FOR_SHIM)));
    EXPECT_FALSE(shim_lock_validator(nullptr, nullptr, SIGNED_FOR_SHIM, (size_t{1} << 32) + sizeof(SIGNED_FOR_SHIM)));
    EXPECT_FALSE(shim_lock_validator(nullptr, nullptr, nullptr, 0));
}

TEST(Addons, AnyOtherAnswerOfTheLockThanSuccessRefuses) {
    constexpr EFI_STATUS A_WARNING = 1;
    for (const EFI_STATUS answer : {EFI_ACCESS_DENIED, EFI_UNSUPPORTED, EFI_OUT_OF_RESOURCES, A_WARNING}) {
        test_machine m;
        m.enable_secure_boot();
        m.add_shim_lock();
        m.add_file("loader/addons/a.addon.efi", pe_file({{".cmdline", "shim"}, {".sig", SIGNED_FOR_SHIM}}));
        m.fail("Verify", 0, answer);

        ASSERT_EQ(m.boot_with({{".cmdline", "own"}}), KERNEL_RUNS);
        EXPECT_EQ(m.kernel->cmdline, "own");
    }
}

} // namespace
} // namespace corvane
