// Strings, the UTF-8 decoder and the formatter.
#include "unit/support.h"

#include "boot/efi-format.h"
#include "boot/efi-string.h"

namespace corvane {
namespace {

TEST(Strings, OrderNullFirstAndByTheRightSignedness) {
    EXPECT_EQ(compare_string16(nullptr, u""), -1);
    EXPECT_EQ(compare_string16(u"", nullptr), 1);
    EXPECT_EQ(compare_string16(nullptr, nullptr), 0);
    EXPECT_EQ(compare_string16(u"ab", u"abc"), -1);
    EXPECT_EQ(compare_string16(u"\uff00", u"a"), 1);
    EXPECT_EQ(compare_string16_no_case(u"AZ", u"az"), 0);
    EXPECT_EQ(compare_string16_no_case(u"_", u"A"), -1);
    EXPECT_EQ(compare_string8_n("\xc3", "a", 1), -1);
    EXPECT_EQ(compare_string8_n("abc", "abd", 2), 0);
    EXPECT_EQ(compare_string8_n(nullptr, "", 0), -1);
    EXPECT_EQ(compare_memory("\0\xc3", "\0a", 2), 1);
}

TEST(Strings, FindASuffixAndAByte) {
    const char16_t *name = u"k.ADDON.efi";
    EXPECT_EQ(endswith_no_case_internal(name, u".addon.EFI"), name + 1);
    EXPECT_EQ(endswith_no_case_internal(name, u""), name + 11);
    EXPECT_EQ(endswith_no_case_internal(name, u".addon.ef"), nullptr);
    EXPECT_EQ(endswith_no_case_internal(u"x", u".efi"), nullptr);

    const char *memory = "a\0bb";
    EXPECT_EQ(find_byte_in_memory(memory, 'b', 4), memory + 2);
    EXPECT_EQ(find_byte_in_memory(memory, 'b', 2), nullptr);
}

TEST(Strings, CopyAndFillWorkWithoutBootServices) {
    char buffer[] = "......";
    fill_memory(buffer, '-', 5);
    copy_memory(buffer + 1, "abc", 2);
    EXPECT_STREQ(buffer, "-ab--.");
}

TEST(Utf8, DecodesOrDrops) {
    const std::pair<bytes, std::string> rows[] = {
        {"h\xc3\xa9\xe2\x98\xba", "h\\u00e9\\u263a"},
        {"\xed\x9f\xbf\xed\xa0\x80\xed\xbf\xbf\xee\x80\x80\xef\xbf\xbf", "\\ud7ff\\ue000\\uffff"},
        {"a\xf0\x9f\x98\x80z", "az"},               // beyond one unit
        {"a\xc3Xz", "az"},                          // a bad sequence takes its full length along
        {"a\xe2\0\x80z"s, "az"},                    // also when it holds a NUL
        {"a\x80\xfe\xffz", "az"},                   // no leads
        {"a\xe2\x98", "a"},                         // cut off
        {"\xc1\x81\xfc\x80\x80\x80\x81\x82", "AB"}, // overlong
        {"a\xc0\x80z", "a"},                        // an overlong NUL
        {"a\0z"s, "a"},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        const iovec input = m.hold(row.first);
        EXPECT_EQ(text(xstrn8_to_16(static_cast<const char *>(input.iov_base), input.iov_len)), row.second);
    }
}

string16 print(EFI_STATUS status, bool allocate, const char *format, ...) {
    va_list args;
    va_start(args, format);
    string16 result = printf_internal(status, format, args, allocate);
    va_end(args);
    return result;
}

template <typename... Args>
std::string format(const char *format, Args... args) {
    return text(format_string16_new(format, args...));
}

TEST(Format, AgreesWithTheCLibraryWhereItClaimsTo) {
    test_machine m;
    for (const char *f :
         {"%d", "%i", "%u", "%x", "%X", "%5d", "%-5d|", "%05d", "%+d", "% d", "%.3d", "%8.3x", "%-+8.3d|"})
        for (const int value : {0, 7, -42, INT32_MIN, INT32_MAX}) {
            char expected[32];
            snprintf(expected, sizeof(expected), f, value);
            EXPECT_EQ(format(f, value), expected) << f;
        }
}

TEST(Format, Conversions) {
    test_machine m;
    const std::pair<std::string, std::string> rows[] = {
        {format("[%5.0d][%.d]", 0, 0), "[][0]"},
        {format("%-05d %05.2d", 42, 7), "00042 00007"},
        {format("%+u|% x|%#x|%#X|%#u|%#06x", 5, 255, 255, 255, 10, 1), "+5| ff|0xff|0XFF|0X10|0x0001"},
        {format("%lx %zu %hhu", UINT64_MAX, size_t{1} << 32, 300), "ffffffffffffffff 4294967296 300"},
        {format("%lld", INT64_MIN), "-9223372036854775808"},
        {format("%*d|%*d|%.*d|%.*s", 3, 1, -3, 2, 2, 3, -1, "all"), "  1|2  |03|all"},
        {format("%s %.3s %ls [%5.0s] [%-3s]", nullptr, nullptr, nullptr, "x", "y"), "(null) (nu (null) [     ] [y  ]"},
        {format("%ls %.1zs %lls", u"\u263a", u"wide", "narrow"), "\\u263a w narrow"},
        {format("%c%5%", 0x1263a), "\\u263a    %"},
        {format("%p %p", nullptr, pointer_to(0xab0)), "(null) 0xab0"},
        {format("\xe9%s\n%s", "\xe9", "\n"), "\\uffe9\\uffe9\r\n\n"},
        {format("%10m|%.2m"), "   Success|Success"},
        {text(print(7, true, "%m")), "Reset required"},
        {text(print(8, true, "%m")), "0x8"},
        {text(print(EFI_ERROR_BIT, true, "%m")), "Error"},
        {text(print(EFI_ERROR_BIT | 35, true, "%m")), "HTTP error"},
        {text(print(EFI_ERROR_BIT | 36, true, "%m")), "0x8000000000000024"},
    };
    for (const auto &[got, expected] : rows)
        EXPECT_EQ(got, expected);
}

TEST(Format, AllocatesOnlyForLongTexts) {
    for (const size_t length : {127, 128, 5000}) {
        test_machine m;
        const std::string half(length / 2, 'a'), rest(length - half.size(), 'b');
        print(0, false, "%s%s", half.c_str(), rest.c_str());

        EXPECT_EQ(m.console, half + rest);
        EXPECT_EQ(std::count(m.calls.begin(), m.calls.end(), "AllocatePool") > 0, length > 127);
        EXPECT_EQ(format("%s%s", half.c_str(), rest.c_str()), half + rest);
    }
}

TEST(Format, RepaintsTheConsoleAfterEachLine) {
    test_machine m;
    print(0, false, "a\nb\n");
    print(0, false, "c\nd");
    EXPECT_EQ(m.console, "a\r\n{0f}{07}b\r\n{0f}{07}c\r\n{0f}{07}d");
}

TEST(Format, HaltsOnAMalformedFormat) {
    for (const char *f : {"%q", "%f", "a%", "%-", "%2147483648d", "%.99999999999999999999d"}) {
        test_machine m;
        EXPECT_THAT(m.halt_of([&] { format_string16_new(f, 0); }), HasSubstr("'Code should not be reached'")) << f;
    }
}

} // namespace
} // namespace corvane
