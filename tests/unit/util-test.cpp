// Memory, files, device paths and variables.
#include "unit/support.h"

#include "boot/device-path-util.h"
#include "boot/drop-in.h"
#include "boot/efivars.h"
#include "boot/secure-boot.h"
#include "boot/util.h"

namespace corvane {
namespace {

TEST(Memory, AlignedPagesKeepExactlyWhatWasAskedFor) {
    for (const size_t alignment : {0, 1, 512, 4096, 8192, 1 << 20}) {
        test_machine m;
        const page_allocation pages = xmalloc_aligned_pages(AllocateAnyPages, EfiLoaderData, 3, alignment, 0);
        EXPECT_EQ(pages.addr % std::max<size_t>(alignment, 1), 0U);
        ASSERT_EQ(m.pages.size(), 1U);
        EXPECT_EQ(m.pages.at(pages.addr).size, 3 * EFI_PAGE_SIZE);
    }
}

TEST(Memory, HaltsInsteadOfFailing) {
    const std::pair<void (*)(), std::string> rows[] = {
        {[] { xmalloc(1 << 30); }, "BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS"},
        {[] { xmalloc_multiply(size_t{1} << 63, 2); }, "MUL_ASSIGN_SAFE(&size, n)"},
        {[] { xrealloc(nullptr, 5, 6); }, "p || old_size == 0"},
        {[] { xmalloc_pages(AllocateAnyPages, EfiLoaderData, 1 << 20, 0); },
         "BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS"},
        {[] { xmalloc_aligned_pages(AllocateAnyPages, EfiLoaderData, 1, 12288, 0); }, "ISPOWEROF2(alignment)"},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        EXPECT_THAT(m.halt_of(row.first), HasSubstr("Assertion '" + row.second + "' failed"));
    }
}

TEST(Files, AreReadWholeAndTerminated) {
    const struct {
        bytes contents;
        uint64_t claimed_size;
        size_t max_transfer;
        size_t n_zeros, n_reads;
    } rows[] = {
        {"", 0, SIZE_MAX, 2, 0},
        {"12345", 5, 2, 3, 3},
        {"short", 8, SIZE_MAX, 2, 2},
        {bytes(3 << 20, 'x'), 3 << 20, SIZE_MAX, 2, 3},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        m.add_file("f", row.contents).claimed_size = row.claimed_size;
        m.boot_volume->max_transfer = row.max_transfer;

        file_handle root;
        pool_ptr<uint8_t> contents;
        size_t size = 99;
        ASSERT_EQ(open_root_volume(m.boot_device, &root), EFI_SUCCESS);
        ASSERT_EQ(file_read(root.get(), u"f", &contents, &size), EFI_SUCCESS);
        EXPECT_TRUE(bytes_at(contents.get(), size + row.n_zeros) == row.contents + bytes(row.n_zeros, 0));
        EXPECT_EQ(static_cast<size_t>(std::count(m.calls.begin(), m.calls.end(), "Read f")), row.n_reads);
    }
}

TEST(Files, InformationGrowsForALongName) {
    test_machine m;
    const std::string name(400, 'n');
    m.add_file(name + "/inner", "");

    file_handle root, dir;
    ASSERT_EQ(open_root_volume(m.boot_device, &root), EFI_SUCCESS);
    EXPECT_EQ(open_directory(root.get(), widen(name).c_str(), &dir), EFI_SUCCESS);

    pool_ptr<EFI_FILE_INFO> entry;
    size_t capacity = 0;
    ASSERT_EQ(readdir(root.get(), &entry, &capacity), EFI_SUCCESS);
    EXPECT_EQ(narrow(entry->FileName), name);
    EXPECT_EQ(readdir(root.get(), &entry, &capacity), EFI_SUCCESS);
    EXPECT_TRUE(!entry && capacity == 0);
}

TEST(Sort, IsStable) {
    const char *names[] = {"c", "b", "a", "b2"};
    sort_pointer_array(names, 4, [](const char *a, const char *b) { return a[0] - b[0]; });
    EXPECT_EQ(strings(names, names + 4), (strings{"a", "b", "b2", "c"}));
}

TEST(DevicePath, OwnTextForm) {
    const bytes instance_end = path_node(0x7f, 1, "");
    const std::pair<bytes, std::string> rows[] = {
        {"", "<null>"},
        {file_node("\\EFI") + file_node("a.efi"), "\\EFI\\a.efi"},
        {path_node(2, 1, "\x41\xd0\x0a") + path_node(1, 5, "") + file_node("odd"), "Path(2,1,41d00a)/Path(1,5)\\odd"},
        {instance_end + file_node("A") + instance_end + file_node("B"), ",\\A\\,\\B"},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        string16 result;
        EXPECT_EQ(device_path_to_str(m.hold_path(row.first), &result), EFI_SUCCESS);
        EXPECT_EQ(text(result), row.second);
    }
}

TEST(DevicePath, AFilesNameMustFitIntoOneNode) {
    test_machine m;
    const bytes device = path_node(1, 5, "");
    const std::string longest(32764, 'n');
    device_path path;

    ASSERT_EQ(make_file_device_path(m.add_device(device), widen(longest).c_str(), &path), EFI_SUCCESS);
    EXPECT_TRUE(path_bytes(path.get()) == device + file_node(longest));
    EXPECT_EQ(make_file_device_path(m.add_device(device), widen(longest + "n").c_str(), &path), EFI_INVALID_PARAMETER);
}

TEST(DevicePath, FirmwareWithoutTextIsAnError) {
    test_machine m;
    m.install(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL{
        .ConvertDevicePathToText = [](const EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, BOOLEAN)
                                       EFIAPI -> char16_t * { return nullptr; }});
    string16 result;
    EXPECT_EQ(device_path_to_str(m.hold_path(file_node("a")), &result), EFI_OUT_OF_RESOURCES);
}

TEST(DevicePath, PartitionAndUrl) {
    const bytes mbr = partition_node(1, 0, 0, bytes(16, 'm'), 1);
    const bytes gpt = partition_node(1, 0, 0, from_hex("00112233445566778899aabbccddeeff"));
    const struct {
        bytes nodes;
        std::string uuid, url;
    } rows[] = {
        {mbr + gpt, "33221100-5544-7766-8899-AABBCCDDEEFF", "<null>"},
        {path_node(3, 0x18, "http://a/\xc3\xa9") + mbr, "<null>", "http://a/\\u00e9"},
        {path_node(3, 0x18, ""), "<null>", ""},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        EFI_HANDLE device = m.add_device(row.nodes);
        EXPECT_EQ(text(device_partition_uuid_str(device)), row.uuid);
        EXPECT_EQ(text(device_url_str(device)), row.url);
    }
}

TEST(DropInDirectory, FollowsTheImagesPathWithoutItsBootCounter) {
    const std::pair<std::string, std::string> rows[] = {
        {"\\a+3-1.efi", "\\a.efi"},
        {"\\a+3.efi", "\\a.efi"},
        {"\\a+0-0", "\\a"},
        {"\\a+18446744073709551615.efi", "\\a.efi"},
        {"/EFI//Linux/\\a.efi", "\\EFI\\Linux\\a.efi"},
        {"\\a+18446744073709551616.efi", ""},
        {"\\a+3-1-2.efi", ""},
        {"\\a+3-.efi", ""},
        {"\\a+.efi", ""},
        {"\\x+y\\a+3.efi", ""},
    };
    test_machine m;
    for (const auto &[path, changed] : rows)
        EXPECT_EQ(text(extra_dir_path(m.hold_path(file_node(path)))), (changed.empty() ? path : changed) + ".extra.d");

    EXPECT_FALSE(extra_dir_path(nullptr));
    EXPECT_FALSE(extra_dir_path(m.hold_path("")));
    EXPECT_FALSE(extra_dir_path(m.hold_path(file_node("a") + path_node(0x7f, 1, ""))));
}

TEST(SecureBoot, IsOnExactlyWhenTheFirstByteSaysSo) {
    const std::pair<std::optional<bytes>, bool> rows[] = {
        {{}, false}, {"", false}, {"\0\1"s, false}, {"\1", true}, {"\2", true}};
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        m.secure_boot_variable = row.first;
        EXPECT_EQ(secure_boot_active(), row.second);
    }
}

} // namespace
} // namespace corvane
