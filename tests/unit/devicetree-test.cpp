// Which devicetree is chosen, and how it is installed.
#include "unit/support.h"

#include "boot/devicetree.h"

namespace corvane {
namespace {

TEST(Devicetree, MatchesByTheRootsFirstCompatibleString) {
    const bytes good = fdt("board"), root = be(1) + be(0), compatible = fdt_property(6, "board\0"s);
    const bytes malformed[] = {
        good.substr(0, 39),
        good.substr(0, good.size() - 1),
        patched(good, {{0, "x"}}),
        patched(good, {{0x08, be(58)}}),
        patched(good, {{0x0c, be(40)}}),         // the strings before the structure
        patched(good, {{0x20, be(0xfffffff0)}}), // sums that would wrap
        patched(good, {{0x24, be(0xfffffff0)}}),
        patched(good, {{0x20, be(16)}}), // the name's NUL lies outside the strings
        fdt_from_structure(root + be(3) + be(0xfffffffd) + be(0) + compatible),
        fdt_from_structure(root + be(3) + be(100) + be(6) + "board\0\0\0"s),
        fdt_from_structure(root + fdt_property(0xfffffffc, "board\0"s)),
        fdt_from_structure(root + fdt_property(6, "boar")),
        fdt_from_structure(root + fdt_property(6, "") + be(9)),
        fdt_from_structure(root + be(1) + "sub\0"s + compatible),
        fdt_from_structure(root + be(2) + compatible),
    };
    test_machine m;
    EXPECT_EQ(devicetree_match_by_compatible(m.hold(good), "board"), EFI_SUCCESS);
    EXPECT_EQ(devicetree_match_by_compatible(m.hold(good), "boar"), EFI_NOT_FOUND);
    EXPECT_EQ(devicetree_match_by_compatible(m.hold(good), "generic"), EFI_NOT_FOUND);
    EXPECT_EQ(devicetree_match_by_compatible({pointer_to(address_of(m.hold(".." + good).iov_base) + 2), good.size()},
                                             "board"),
              EFI_INVALID_PARAMETER);
    FOR_EACH_ROW(blob, malformed) {
        EXPECT_EQ(devicetree_match_by_compatible(m.hold(blob), "board"), EFI_INVALID_PARAMETER);
    }
}

TEST(Devicetree, ChoiceAmongTheImagesOwn) {
    const bytes table = hwids_section({{chid_of("&"), "b"}});
    const section a{".dtbauto", fdt("a")}, b{".dtbauto", fdt("b")}, bad{".dtbauto", "rubbish"},
        profile{".profile", "0"};
    const section hwids{".hwids", table};
    const std::string failed = "pe_locate_sections: HWID matching failed, no DT blob will be selected: ";
    const struct {
        sections more;
        bytes firmware_dtb;
        std::string chosen, message;
    } rows[] = {
        {{a, b}, "", "plain"},
        {{a, b, hwids}, "", "b"},
        {{bad, b, a, hwids}, fdt("a"), "a"},
        {{b, hwids}, fdt("c"), "plain"},
        {{b, hwids}, fdt_from_structure(be(9)), "plain"},
        {{profile, bad, b, hwids}, "", "b", "pe_use_this_dtb: Found bad DT blob in PE section 1"},
        {{hwids, profile, b}, "", "plain"},
        {{b, {".hwids", hwids_section({{chid_of("x"), "b"}})}}, "", "plain", failed + "Not found"},
        {{b, {".hwids", hwids_section({{chid_of("&"), "b", 3}})}}, "", "plain", failed + "Unsupported"},
        {{b, {".hwids", table.substr(0, table.size() - 1)}}, "", "plain"}, // the string's NUL lies outside
        {{b, {".hwids", patched(table, {{24, le32(0xfffffff0)}})}}, "", "plain"},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        m.add_memory_attributes();
        max_log_level = LOG_DEBUG;
        if (!row.firmware_dtb.empty())
            m.set_table(DEVICETREE_TABLE, m.hold(row.firmware_dtb).iov_base);
        sections list = row.more;
        list.insert(list.begin(), {".dtb", fdt("plain")});

        ASSERT_EQ(m.boot_with(list), KERNEL_RUNS);
        EXPECT_EQ(m.kernel->devicetree, fdt(row.chosen));
        EXPECT_EQ(m.messages(), only(row.message));
    }
}

TEST(Devicetree, IsFixedUpInAsMuchRoomAsTheFirmwareAsksFor) {
    for (const auto &[room, allocated] : {std::pair<size_t, size_t>{4096, 4096}, {20000, 20480}}) {
        test_machine m;
        m.add_dt_fixup(room);
        ASSERT_EQ(m.boot_with({{".dtb", fdt("a")}}), KERNEL_RUNS);

        const void *installed = m.table(DEVICETREE_TABLE);
        EXPECT_EQ(m.kernel->devicetree, fdt("a"));
        EXPECT_EQ(bytes_at(installed, room).substr(room - 4), "FIXD");
        EXPECT_EQ(m.pages.at(address_of(installed)).size, allocated);
        EXPECT_EQ(std::count_if(m.pages.begin(), m.pages.end(),
                                [](auto &run) { return run.second.type == EfiACPIReclaimMemory; }),
                  1);
    }
}

TEST(Devicetree, KeepsRoomForTheWholeBlobWhenTheFirmwareAsksForLess) {
    test_machine m;
    m.add_dt_fixup(100);
    m.fixup_asks_first = true;
    const bytes blob = fdt_from_structure(be(1) + be(0) + fdt_property(0, bytes(20000, 'x')));

    ASSERT_EQ(m.boot_with({{".dtb", blob}}), KERNEL_RUNS);
    EXPECT_TRUE(m.kernel->devicetree == patched(blob, {{96, "FIXD"}}));
}

TEST(Devicetree, AFailedInstallationIsPassedOverAndFreed) {
    for (const auto &[call, nth] : {std::pair{"AllocatePages table", 1},
                                    {"AllocatePages table", 2},
                                    {"Fixup", 1},
                                    {"Fixup", 2},
                                    {"InstallConfigurationTable", 1}}) {
        test_machine m;
        m.add_dt_fixup(5000);
        m.fail(call, nth);
        m.kernel_returns = EFI_ABORTED;

        EXPECT_EQ(m.boot_with({{".dtb", fdt("a")}}), EFI_ABORTED);
        EXPECT_FALSE(m.kernel->devicetree);
        EXPECT_EQ(m.messages().at(0),
                  "install_embedded_devicetree: Error loading embedded devicetree, ignoring: Device error");
    }
}

TEST(Devicetree, AddonsReplaceItAndAFailedStartPutsTheFirmwaresBack) {
    const struct {
        std::string failing;
        size_t nth;
        std::string seen;
        std::vector<bytes> measured;
        std::string message;
        bool record_complete;
    } rows[] = {
        {"", 0, "b", {fdt("a"), fdt("b")}, "", true},
        {"AllocatePages table", 2, "b", {fdt("b")}, "Error loading addon devicetree, ignoring: Device error", true},
        {"HashLogExtendEvent 12",
         1,
         "a",
         {},
         "Unable to extend PCR 12 with DTB addon 'a.addon.efi': Device error",
         false},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        const void *firmwares = m.hold(fdt("b")).iov_base;
        m.set_table(DEVICETREE_TABLE, firmwares);
        m.add_tpm();
        m.add_file("loader/addons/a.addon.efi", pe_file({{".dtbauto", fdt("not chosen")}, {".dtb", fdt("a")}}));
        m.add_file("loader/addons/b.addon.efi", pe_file({{".dtb", fdt("loses")}, {".dtbauto", fdt("b")}}));
        m.add_file("loader/credentials/c.cred", "");
        m.add_file("EFI/Linux/test.efi.extra.d/c.cred", "");
        m.fail(row.failing, row.nth);
        m.kernel_returns = EFI_ABORTED;

        EXPECT_EQ(m.boot_with({{".dtb", fdt("own")}}), EFI_ABORTED);

        std::vector<bytes> measured = m.hashed_into(12);
        measured.resize(measured.size() - 2); // the credentials
        EXPECT_EQ(measured, row.measured);
        EXPECT_EQ(m.kernel->devicetree, fdt(row.seen));
        EXPECT_EQ(m.variables.contains("StubPcrKernelParameters"), row.record_complete);
        if (!row.message.empty())
            EXPECT_EQ(m.messages().at(0), "install_addon_devicetrees: " + row.message);
        EXPECT_EQ(m.table(DEVICETREE_TABLE), firmwares);
    }
}

} // namespace
} // namespace corvane
