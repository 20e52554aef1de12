// The random seed, and the search for the partition that holds it.
#include "unit/support.h"

#include "boot/efi/gpt.h"
#include "boot/part-discovery.h"

namespace corvane {
namespace {

const bytes OLD_SEED = sha256("file") + "and a tail";
const bytes TOKEN = sha256("token");
const bytes PREVIOUS = sha256("previous");

struct seed_machine : test_machine {
    bytes &file = esp->root.add("loader/random-seed", OLD_SEED).contents;

    void set_previous_table(const bytes &seed) {
        const bytes content = le32(seed.size()) + seed;
        set_table(SEED_TABLE, memcpy(allocate_pool(content.size()), content.data(), content.size()));
    }

    // The table's seed after a boot, in which the kernel returns so that everything is freed.
    bytes table_after_boot() {
        kernel_returns = EFI_SUCCESS;
        boot({{".linux", prepare_way(*this, way::handover)}});
        const auto *installed = static_cast<const char *>(table(SEED_TABLE));
        return installed ? bytes_at(installed + 4, get<uint32_t>(bytes_at(installed, 4), 0)) : "";
    }
};

bytes expected_key(const bytes &previous, const bytes &random, const bytes &token, const bytes &file,
                   uint64_t count = machine::MONOTONIC_COUNT, const bytes &time = le(machine::NOW)) {
    bytes input = "corvane-boot random seed label v1";
    for (const bytes &item : {previous, random, token, file, le(count), time})
        input += le<uint64_t>(item.size()) + item;
    return sha256(input);
}

TEST(RandomSeed, IsRenewedFromWhateverIsEnough) {
    const bytes few = PREVIOUS.substr(0, 31), random = machine::random_bytes(32);
    const struct {
        bytes previous;
        bool rng;
        std::optional<bytes> token;
        bool secure_boot, renewed;
        std::string message;
    } rows[] = {
        {PREVIOUS, true, TOKEN, true, true},
        {"", true, {}, true, true},
        {"", true, "tiny", false, true},
        {PREVIOUS, false, {}, true, true},
        {few, false, TOKEN, false, true},
        {few, false, TOKEN, true, false},
        {"", false, TOKEN, true, false},
        {few, false, TOKEN.substr(0, 31), false, false},
        {"", false, {}, false, false},
        {"", false, "", false, false, "acquire_system_token: System token too short, ignoring."},
    };
    FOR_EACH_ROW(row, rows) {
        seed_machine m;
        if (!row.previous.empty())
            m.set_previous_table(row.previous);
        if (row.rng)
            m.add_rng();
        if (row.token)
            m.variables["LoaderSystemToken"] = *row.token;
        if (row.secure_boot)
            m.enable_secure_boot();

        const bytes key = expected_key(row.previous, row.rng ? random : "", row.token.value_or(""), OLD_SEED);
        EXPECT_EQ(m.table_after_boot(), row.renewed ? sha256(key + '\1') : row.previous);
        EXPECT_EQ(m.file, row.renewed ? sha256(key + '\0') + bytes(10, 0) : OLD_SEED);
        EXPECT_EQ(m.messages(), only(row.message));
        if (row.renewed) {
            EXPECT_THAT(m.esp->journal, ElementsAre("write 10 at 32", "flush", "write 32 at 0", "flush"));
            EXPECT_EQ(m.pool.at(address_of(m.table(SEED_TABLE))).type, EfiACPIReclaimMemory);
        }
    }
}

TEST(RandomSeed, FileMustHave32To32768Bytes) {
    const std::pair<size_t, std::string> rows[] = {
        {31, "process_random_seed: Random seed file is too short."},
        {32, ""},
        {32768, ""},
        {32769, "process_random_seed: Random seed file is too large."},
    };
    FOR_EACH_ROW(row, rows) {
        seed_machine m;
        m.add_rng();
        m.file = bytes(row.first, 's');

        EXPECT_EQ(m.table_after_boot().empty(), !row.second.empty());
        EXPECT_EQ(m.messages(), only(row.second));
        EXPECT_EQ(m.file.size(), row.first);
    }
}

TEST(RandomSeed, IsLeftToABootLoaderThatSaysItDidIt) {
    for (const auto &[features, renewed] : {std::pair{le(0x40UL), false}, {le(~0x40UL), true}, {le32(0x40), true}}) {
        seed_machine m;
        m.add_rng();
        m.variables["LoaderFeatures"] = features;
        EXPECT_EQ(!m.table_after_boot().empty(), renewed);
    }
}

TEST(RandomSeed, NoWayOutLeavesASecretInFreedMemoryOrATableWithoutANewFile) {
    const bytes random = machine::random_bytes(32), key = expected_key(PREVIOUS, random, TOKEN, OLD_SEED);
    const std::string step = "process_random_seed: ", failed = ": Device error";
    const auto failing = [](const char *call, size_t nth = 1, EFI_STATUS status = EFI_DEVICE_ERROR) {
        return [=](machine &m) { m.fail(call, nth, status); };
    };
    const struct {
        std::function<void(machine &)> fault;
        std::string message;
        bytes key; // none if the refresh ends
    } rows[] = {
        {failing(""), "", key},
        {failing("GetRNG", 0, EFI_NOT_READY), "", expected_key(PREVIOUS, "", TOKEN, OLD_SEED)},
        {failing("GetRNG", 0), "acquire_rng: Failed to acquire RNG data, proceeding without" + failed,
         expected_key(PREVIOUS, "", TOKEN, OLD_SEED)},
        {failing("GetVariable LoaderSystemToken", 2),
         "acquire_system_token: Failed to read LoaderSystemToken EFI variable" + failed,
         expected_key(PREVIOUS, random, "", OLD_SEED)},
        {failing("GetNextMonotonicCount"), "", expected_key(PREVIOUS, random, TOKEN, OLD_SEED, 0)},
        {failing("GetTime"), "", expected_key(PREVIOUS, random, TOKEN, OLD_SEED, machine::MONOTONIC_COUNT, "")},
        {failing("Open", 1, EFI_NOT_FOUND), ""},
        {failing("Open", 1, EFI_WRITE_PROTECTED), ""},
        {failing("Open"), step + "Failed to open random seed file" + failed},
        {failing("GetInfo"), step + "Failed to get file info for random seed" + failed},
        {failing("Read"), step + "Failed to read random seed file" + failed},
        {[](machine &m) { m.esp->max_transfer = 41; }, step + "Short read on random seed file."},
        {failing("SetPosition", 1), step + "Failed to seek to beginning of random seed file" + failed},
        {failing("SetPosition", 2), step + "Failed to seek to offset of random seed file" + failed},
        {failing("SetPosition", 3), step + "Failed to seek to beginning of random seed file" + failed},
        {failing("Write", 1), step + "Failed to write random seed file" + failed},
        {[](machine &m) { m.esp->max_write = 31; }, step + "Short write on random seed file."},
        {failing("Flush", 2), step + "Failed to flush random seed file" + failed},
        {failing("AllocatePool table"), step + "Failed to allocate EFI table for random seed" + failed},
        {failing("InstallConfigurationTable"), step + "Failed to install EFI table for random seed" + failed},
    };
    FOR_EACH_ROW(row, rows) {
        seed_machine m;
        m.add_rng();
        m.set_previous_table(PREVIOUS);
        m.variables["LoaderSystemToken"] = TOKEN;
        row.fault(m);

        EXPECT_EQ(m.table_after_boot(), row.key.empty() ? PREVIOUS : sha256(row.key + '\1'));
        EXPECT_EQ(m.messages(), only(row.message));
        for (const bytes &secret : {OLD_SEED, TOKEN, PREVIOUS, random, key, sha256(key + '\0'), sha256(key + '\1')})
            EXPECT_FALSE(contains(m.freed, secret.substr(0, 8)));
    }
}

TEST(RandomSeed, WithoutTheFirmwaresEntropyTheCounterIsNeeded) {
    seed_machine m;
    m.variables["LoaderSystemToken"] = TOKEN;
    m.fail("GetNextMonotonicCount");

    EXPECT_EQ(m.table_after_boot(), "");
    EXPECT_THAT(m.messages(),
                ElementsAre("process_random_seed: Failed to acquire UEFI monotonic counter: Device error"));
}

TEST(PartitionTable, CopiesAreTriedInOrder) {
    const bytes entries = machine::gpt_entries();
    const auto primary = [&](const std::vector<patch> &patches, const bytes &array) {
        return [=](disk &d) { d.extents[1] = gpt_header(1, 999, 2, array, patches), d.extents[2] = array; };
    };
    const auto unreadable = [](const std::set<EFI_LBA> &blocks) { return [=](disk &d) { d.unreadable = blocks; }; };
    const auto on_large_blocks = [](auto change) { return [=](disk &d) { d.media.BlockSize = 4096, change(d); }; };
    const bytes wide =
        padded(entries.substr(0, 128) + entries.substr(256, 128), 256) + padded(entries.substr(128, 128), 256);
    const struct {
        std::function<void(disk &)> change;
        bool found;
        std::vector<EFI_LBA> reads;
    } rows[] = {
        {[](disk &) {}, true, {1, 2}},
        {[](disk &d) { d.media.BlockSize = 4096, d.media.IoAlign = 16384; }, true, {1, 2}},
        {primary({{80, le32(2)}, {84, le32(256)}}, wide), true, {1, 2}},
        {primary({}, patched(entries, {{0, entries.substr(128, 16)}, {40, le(99UL)}})),
         true,
         {1, 2}}, // ends before it starts
        {on_large_blocks(primary({{12, le32(512)}}, entries)), true, {1, 2}},
        {primary({}, entries.substr(0, 128)), false, {1, 2}},

        // Bad copies.
        {unreadable({1}), true, {1, 999, 990}},
        {unreadable({2, 990}), false, {1, 2, 999, 990}},
        {[](disk &d) { d.extents[2].back() ^= 1, d.extents[990].back() ^= 1; }, false, {1, 2, 999, 990}},
        {primary({{88, le32(0)}, {32, le(5000UL)}}, entries), true, {1, 2, 5000, 999, 990}},
        {primary({{80, le32(1024)}, {84, le32(0x4080)}}, entries), true, {1, 999, 990}},
        {primary({{80, le32(1024)}, {84, le32(0x400000)}}, entries), true, {1, 999, 990}},

        // Invalid headers.
        {[](disk &d) { d.extents[1][40] ^= 1; }, false, {1}},
        {primary({{7, "x"}}, entries), false, {1}},
        {primary({{8, le32(0x20000)}}, entries), false, {1}},
        {primary({{12, le32(91)}}, entries), false, {1}},
        {on_large_blocks(primary({{12, le32(513)}}, entries)), false, {1}},
        {primary({{24, le(2UL)}}, entries), false, {1}},
        {primary({{80, le32(1025)}}, entries), false, {1}},
        {primary({{84, le32(0)}}, entries), false, {1}},
        {primary({{84, le32(64)}}, entries), false, {1}},

        {[](disk &d) { d.media.LogicalPartition = true; }, false, {}},
        {[](disk &d) { d.media.MediaPresent = false; }, false, {}},
        {[](disk &d) { d.media.LastBlock = 1; }, false, {}},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        row.change(*m.boot_disk);

        file_handle root;
        EXPECT_EQ(partition_open(EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, m.boot_device, &root) == EFI_SUCCESS, row.found);
        EXPECT_EQ(m.boot_disk->reads, row.reads);
        EXPECT_EQ(root && m.open_files.front().on == m.esp, row.found);
    }
}

} // namespace
} // namespace corvane
