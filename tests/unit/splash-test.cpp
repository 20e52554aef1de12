// The splash picture.
#include "unit/support.h"

#include "boot/splash.h"

namespace corvane {
namespace {

using pixels = std::vector<uint32_t>;

EFI_STATUS show(machine &m, const bytes &file) {
    return graphics_splash(m.hold(file).iov_base, file.size());
}

// Entry i is the colour 0x102000 + i, with a fourth byte that must not be copied.
bytes palette(size_t n_entries) {
    bytes data;
    for (size_t i = 0; i < n_entries; i++)
        data += le32(0xff102000 + i);
    return data;
}

bytes masks(std::initializer_list<uint32_t> list) {
    bytes data;
    for (const uint32_t mask : list)
        data += le32(mask);
    return data;
}

TEST(Splash, ConvertsEveryDepth) {
    constexpr uint32_t P = 0x102000;
    const std::pair<bmp_layout, pixels> rows[] = {
        {{9, 1, 1, "\xa1\x80..", "", palette(2)}, {P + 1, P, P + 1, P, P, P, P, P + 1, P + 1}},
        {{3, 2, 4, "\x12\x3f..\xfe\xdf..", "", palette(16)}, {P + 15, P + 14, P + 13, P + 1, P + 2, P + 3}},
        {{1, 2, 8, "\xff...\7...", "", palette(300), 300}, {P + 7, P + 255}},
        {{1, 2, 24, "\1\2\3.\xff\xfe\xfd."}, {0xfdfeff, 0x030201}},
        {{2, 1, 16, le16(0xfc00) + le16(0x0022)}, {0xf70000, 0x00070f}},
        {{2, 1, 16, le16(0xf800) + le16(0x07e1), masks({0xf800, 0x07e0, 0x1f}), "", 0, 3}, {0xf70000, 0x00fb07}},
        {{1, 1, 32, le32(0x00ff8001)}, {0xfe7f00}},
        {{1, 1, 32, le32(0x00ff8001), "", masks({0xff, 0xff00, 0xff0000}), 3, 3}, {0xfe7f00}}, // those are no masks
        {{1, 1, 32, le32(0xffffffff), masks({0x1ff, 0xf000, 0x80000000, 0})}, {0x00fefe}},
        {{3, 1, 32, le32(0xff000000) + le32(0xff0000ff) + le32(0xff000080),
          masks({0xff000000, 0xff0000, 0xff00, 0xff})},
         {0xbfbfbf, 0xfe0000, 0xde5f5f}},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        m.system_table.FirmwareVendor = u"APPLE";
        m.add_screen(row.first.width, row.first.height);

        EXPECT_EQ(show(m, bmp_file(row.first)), EFI_SUCCESS);
        EXPECT_EQ(m.screen, row.second);
    }
}

TEST(Splash, IsCentredOnBlackInGraphicsMode) {
    test_machine m;
    m.system_table.FirmwareVendor = u"Apple Inc.";
    m.add_screen(4, 3);
    m.add_console_control();

    ASSERT_EQ(m.boot_with({{".splash", bmp_file({1, 1, 24, "\1\0\0."s})}}), KERNEL_RUNS);
    EXPECT_THAT(m.screen, ElementsAre(0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0));
    EXPECT_TRUE(m.graphics_mode);
}

TEST(Splash, RefusedFiles) {
    const bytes row = "pixl", good = bmp_file({1, 1, 32, row});
    const struct {
        bytes file;
        EFI_STATUS status;
        bool screen_cleared;
    } rows[] = {
        {patched(good, {{2, le32(53)}}).substr(0, 53), EFI_INVALID_PARAMETER},
        {patched(good, {{0, "MB"}}), EFI_INVALID_PARAMETER},
        {good + "x", EFI_INVALID_PARAMETER},
        {patched(good, {{10, le32(59)}, {14, le32(12)}}), EFI_INVALID_PARAMETER},
        {patched(good, {{14, le32(12)}}), EFI_UNSUPPORTED},
        {patched(good, {{14, le32(0xfffffff2)}}), EFI_INVALID_PARAMETER}, // 14 more would wrap
        {bmp_file({1, 1, 2, row}), EFI_UNSUPPORTED},
        {bmp_file({1, 1, 24, row, "", "", 0, 3}), EFI_UNSUPPORTED},
        {bmp_file({1, 1, 16, row, "", "", 0, 6}), EFI_UNSUPPORTED},
        {bmp_file({0, 1, 32, row}), EFI_INVALID_PARAMETER},
        {bmp_file({1, 0, 32, row}), EFI_INVALID_PARAMETER},
        {bmp_file({1, 0xffffffff, 32, row}), EFI_INVALID_PARAMETER},
        {bmp_file({0x8000000, 1, 32, row}), EFI_INVALID_PARAMETER},
        {bmp_file({0x200001, 1, 32, bytes(0x800004, 0)}), EFI_INVALID_PARAMETER},
        {bmp_file({1, 2, 24, "1234567"}), EFI_INVALID_PARAMETER},
        {bmp_file({1, 1, 8, row}), EFI_INVALID_PARAMETER},
        {bmp_file({1, 1, 8, row, "", palette(16), 16}), EFI_INVALID_PARAMETER},
        {bmp_file({1, 1, 1, row, "", palette(3)}), EFI_INVALID_PARAMETER},
        {bmp_file({1, 1, 1, row, "", palette(2), 0x40000002}), EFI_INVALID_PARAMETER}, // times 4 would wrap
        {bmp_file({1, 1, 24, row, "", palette(3)}), EFI_INVALID_PARAMETER},
        {bmp_file({1, 1, 32, row, masks({1, 0, 4})}), EFI_INVALID_PARAMETER, true},
        {bmp_file({1, 1, 32, row, masks({1, 2, 4, 0xffffffff})}), EFI_INVALID_PARAMETER, true},
        {bmp_file({2, 1, 16, row}), EFI_INVALID_PARAMETER, true}, // wider than the screen
    };
    FOR_EACH_ROW(refused, rows) {
        test_machine m;
        m.add_screen(1, 1);
        m.add_console_control();

        EXPECT_EQ(show(m, refused.file), refused.status);
        EXPECT_EQ(m.screen[0], refused.screen_cleared ? 0 : 0x123456);
        EXPECT_TRUE(!m.graphics_mode && m.console.empty());
    }
}

} // namespace
} // namespace corvane
