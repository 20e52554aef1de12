// What the machine says about itself: SMBIOS, the processor, and the hardware IDs made of them.
#include "unit/support.h"

#include "boot/chid.h"
#include "boot/confidential-vm.h"
#include "boot/sha1.h"
#include "boot/sha256.h"
#include "boot/smbios.h"

namespace corvane {
namespace {

// Checks what is learned about the machine from SMBIOS tables, processor leaves and the panel's
// EDID, and the hardware IDs built on them. Table-driven tests plant each row's data in a fresh
// fake machine, so that rows cannot affect each other. The digest tests need no machine and
// compare against known answers and a second implementation. The hardware ID tests come last and
// combine SMBIOS strings with EDID data.
std::string oem_string(const char *prefix) {
    const char *found = smbios_find_oem_string(prefix);
    return found ? found : "<null>";
}

TEST(Smbios, FindsOemStringsWithinTheTable) {
    const bytes oem = smbios_oem_strings({"abc", "key=first", "key=second"});
    // Only the first type 11 structure is searched, and type 127 ends the table. The cut at 18
    // falls right after "key=first": 5 bytes of structure, 4 for "abc" with its NUL, then 9. The
    // last row claims a structure of 255 bytes, more than the table holds.
    const std::pair<bytes, std::string> rows[] = {
        {smbios_structure(0, "\0\0"s, {}) + smbios_structure(1, "", {"key=no"}) + oem, "first"},
        {smbios_structure(0, "", {"", "after an empty first string"}) + oem, "first"},
        {smbios_oem_strings({"key="}), ""},
        {smbios_oem_strings({"other"}) + oem, "<null>"},
        {smbios_structure(11, "", {}) + oem, "<null>"}, // too short
        {smbios_structure(127, "", {}) + oem, "<null>"},
        {oem.substr(0, 18), "<null>"}, // the string's NUL is cut off
        {patched(oem, {{1, "\xff"}}), "<null>"},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        m.set_smbios(row.first);
        EXPECT_EQ(oem_string("key="), row.second);
    }
}

TEST(Smbios, PrefersAnAcceptableVersion3EntryPoint) {
    test_machine m;
    EXPECT_EQ(oem_string(""), "<null>");
    m.set_smbios(smbios_oem_strings({"two"}), 2);
    EXPECT_EQ(oem_string(""), "two");
    m.set_smbios(smbios_oem_strings({"three"}), 3);
    EXPECT_EQ(oem_string(""), "three");

    auto *entry = static_cast<char *>(m.table(SMBIOS3_TABLE_GUID));
    // Zeroes the 64-bit table address: version 3 is still preferred, so nothing is found. Only the
    // wrong entry length set next, 0x19 for 0x18, brings version 2 back.
    memset(entry + 0x10, 0, 8);
    EXPECT_EQ(oem_string(""), "<null>");
    entry[6] = 0x19;
    EXPECT_EQ(oem_string(""), "two");
}

TEST(ConfidentialVm, IsRecognisedFromTheProcessor) {
    using leaves = std::map<uint32_t, cpuid_result>;
    // Processor vendor strings run EBX, EDX, ECX, but Hyper-V's runs EBX, ECX, EDX. The scrambled
    // text below makes up for that: "Micr", "t Hv", "osof" lands in the registers as "Microsoft
    // Hv".
    const auto vendor = [](uint32_t eax, const bytes &s) {
        return cpuid_result{eax, get<uint32_t>(s, 0), get<uint32_t>(s, 8), get<uint32_t>(s, 4)};
    };
    const auto hyperv = [&](uint32_t highest, uint32_t privileges, uint32_t type) {
        return leaves{{0x40000000, vendor(highest, "Micrt Hvosof")},
                      {0x40000003, {0, privileges}},
                      {0x4000000c, {0, 0xf0 | type}}};
    };
    const std::string amd = "AuthenticAMD", intel = "GenuineIntel";
    const leaves sev{{0x8000001f, {2}}}, tdx{{0x21, vendor(0, "IntelTDX    ")}};
    // Alone, this Hyper-V data makes an AMD machine confidential. With the SEV leaf added the SEV
    // status decides instead, and 8 does not qualify.
    leaves sev_and_hyperv = hyperv(0x40000005, 0x400000, 2);
    sev_and_hyperv.insert(*sev.begin());

    const struct {
        std::string vendor;
        leaves more;
        std::optional<uint64_t> sev_status;
        bool confidential;
    } rows[] = {
        {amd, sev, 1, true},
        {amd, sev, 4, true},
        {amd, sev_and_hyperv, 8, false},
        {amd, {{0x80000000, {0x8000001e}}, *sev.begin()}, {}, false},
        {amd, {{1, {}}, *sev.begin()}, {}, false}, // no hypervisor
        {amd, hyperv(0x40000005, 0x400000, 2), {}, true},
        {amd, hyperv(0x40000005, 0x400000, 3), {}, false},
        {intel, tdx, {}, true},
        {intel, {}, {}, false},
        {intel, hyperv(0x4000ffff, 0x400000, 3), {}, true},
        {intel, hyperv(0x40000004, 0x400000, 3), {}, false},
        {intel, hyperv(0x40000005, 0x401000, 3), {}, false},
        {intel, hyperv(0x40000005, 0, 3), {}, false},
        {"CentaurHauls", tdx, {}, false},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        m.cpuid_leaves = row.more;
        // insert skips keys that are present, so a row's own leaves override these defaults.
        m.cpuid_leaves.insert({{0, vendor(1, row.vendor)}, {1, {0, 0, 1U << 31}}, {0x80000000, {0x8000001f}}});
        m.sev_status = row.sev_status;
        EXPECT_EQ(confidential_vm_detected(), row.confidential);
    }
}

// Both digests of a message that is fed in pieces of this size.
std::pair<bytes, bytes> digests(const bytes &message, size_t piece) {
    sha1_ctx one;
    sha256_ctx two;
    sha1_init(&one);
    sha256_init(&two);
    for (size_t at = 0; at < message.size(); at += piece) {
        sha1_update(&message[at], std::min(piece, message.size() - at), &one);
        sha256_update(&message[at], std::min(piece, message.size() - at), &two);
    }

    uint8_t first[20], second[32];
    sha1_finish(&one, first);
    EXPECT_EQ(le(one), bytes(sizeof(one), 0));
    return {bytes_at(first, 20), bytes_at(sha256_finish(&two, second), 32)};
}

TEST(Digests, GiveTheKnownAnswersOfFips180) {
    // At 56 bytes the second message leaves no room for the length in its block, so the padding
    // spills into another.
    const bytes rows[][3] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {bytes(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &[message, first, second] : rows)
        EXPECT_EQ(digests(message, 1 << 20), std::pair(from_hex(first), from_hex(second)));
}

TEST(Digests, AgreeWithOpenSslAtEveryLengthAndSplit) {
    // Grows by one byte from 0 to 299; pieces of 63 and 129 leave partial 64-byte blocks between
    // updates.
    for (bytes message; message.size() < 300; message += static_cast<char>(message.size() * 37))
        for (const size_t piece : {1, 63, 64, 129, 1000})
            ASSERT_EQ(digests(message, piece), std::pair(sha1(message), sha256(message)))
                << message.size() << "/" << piece;
}

bytes edid(const bytes &identity) {
    return padded(from_hex("00ffffffffffff00") + identity, 128);
}

// The index of the entry that matches, or the status.
EFI_STATUS match(machine &m, const bytes &section) {
    const iovec hwids = m.hold(section);
    const hwids_device_entry *entry = nullptr;
    const EFI_STATUS status = chid_match(hwids, &entry);
    // An entry takes 28 bytes, so the distance gives the index. EFI errors have the top bit set
    // and cannot be mistaken for one.
    return status == EFI_SUCCESS ? (address_of(entry) - address_of(hwids.iov_base)) / 28 : status;
}

TEST(HardwareIds, AreTriedFromTheMostToTheLeastSpecific) {
    test_machine m;
    // Leading spaces go before leading zeros: "  0042 M  " becomes "42 M", while "0 P" keeps its
    // inner space as " P".
    m.set_smbios(smbios_system("  0042 M  ", "F", "0 P", "S") + smbios_structure(2, "\2\1..", {"bp", "bm"}));
    // 0x09e5 packs the letters 2, 15 and 5, B, O and E; the product is little-endian, so 0a 1b
    // reads 1b0a.
    m.add_edid(edid("\x09\xe5\x0a\x1b"));

    // The first two are never tried. Each later one must win over all that stand before it.
    std::vector<hwid> entries{{chid_of("42 M"), "c"}, {chid_of("42 M&bm&bp"), "c"}};
    EXPECT_EQ(match(m, hwids_section(entries)), EFI_NOT_FOUND);
    for (const char *name : {"F", " P", "S", "F& P", "F& P&S", "F&bm&bp", " P&bm&bp", "S&bm&bp", "F& P&S&bm&bp",
                             "F& P&BOE1b0a", "F&BOE1b0a", "S&BOE1b0a"}) {
        entries.push_back({chid_of("42 M&"s + name), "c"});
        EXPECT_EQ(match(m, hwids_section(entries)), entries.size() - 1) << name;
    }
}

TEST(HardwareIds, AnAllZeroOneMatchesWhereThereIsNoPanel) {
    const bytes good = edid("\x09\xe5\x0a\x1b");
    // A 0 is the index of the matching entry, so no panel was accepted. In 0x09fb the third letter
    // is 27, beyond Z. An identity of zeros still counts as a panel.
    const std::pair<bytes, EFI_STATUS> rows[] = {
        {good, EFI_NOT_FOUND},           {edid("\0\0\0\0"s), EFI_NOT_FOUND}, {good.substr(0, 127), 0},
        {patched(good, {{7, "\1"}}), 0}, {edid("\x09\xfb\0\0"s), 0},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        m.add_edid(row.first);
        EXPECT_EQ(match(m, hwids_section({{bytes(16, 0), "c"}})), row.second);
    }
}

TEST(HardwareIds, TableRules) {
    const hwid hit{chid_of("&"), "c"}; // without SMBIOS every string is empty
    // Type 2 entries are passed over, while type 3 rejects the table even after a hit. An entry
    // needs more than its own 28 bytes: 28 finds nothing, 29 gives index 0. An all-zero entry ends
    // the table.
    const std::pair<bytes, EFI_STATUS> rows[] = {
        {hwids_section({hit, hit}), 0},
        {hwids_section({{hit.chid, "c", 2}, hit}), 1},
        {hwids_section({hit, {hit.chid, "c", 3}}), EFI_UNSUPPORTED},
        {hwids_section({hit}).substr(0, 28), EFI_NOT_FOUND},
        {hwids_section({hit}).substr(0, 29), 0},
        {bytes(28, 0) + hwids_section({hit}), EFI_NOT_FOUND},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        EXPECT_EQ(match(m, row.first), row.second);
    }
}

} // namespace
} // namespace corvane
