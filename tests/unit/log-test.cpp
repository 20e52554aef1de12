// Messages, waits, halts and the stack guard.
#include "unit/support.h"

#include "boot/util.h"

namespace corvane {
namespace {

using testing::MatchesRegex;

// Drives the logging, halting and stack guard code against a fake machine and compares the console
// text, stall time and globals that result. The machine has to exist before the first call, since
// everything acts on it. A shown message raises a count, which a later wait turns into stall time
// and uses up; a real console mode change waits too.
TEST(Log, ShowsAMessageOnItsOwnLineInItsColour) {
    test_machine m;
    m.text_mode = {.Attribute = 2, .CursorColumn = 5};

    EXPECT_EQ(log_warning(EFI_NOT_FOUND, "%i: %m", 5), EFI_NOT_FOUND);
    EXPECT_EQ(log_debug(EFI_ABORTED, "hidden"), EFI_ABORTED);
    log_error(EFI_SUCCESS, "next");

    // Only the first message finds the cursor away from column 0, so only it starts with a line
    // break. Each one puts attribute 2 back at its end.
    EXPECT_THAT(m.console, MatchesRegex("\r\n\\{0e\\}tests/unit/log-test.cpp:[0-9]+@TestBody: 5: Not found\r\n\\{02\\}"
                                        "\\{0c\\}[^{]*: next\r\n\\{02\\}"));
    EXPECT_EQ(shown_message_count, 2U);
}

TEST(Log, TakesItsLevelFromSmbiosByNameOnly) {
    // Names must match exactly: a capital, a digit or a trailing space leaves the level at 6.
    const struct {
        std::string value;
        bool confidential;
        int level;
        bool warns;
    } rows[] = {
        {"debug", false, 7, false}, {"emerg", false, 0, false}, {"err", false, 3, false}, {"Debug", false, 6, true},
        {"7", false, 6, true},      {"debug ", false, 6, true}, {"", false, 6, true},     {"debug", true, 6, false},
    };
    FOR_EACH_ROW(row, rows) {
        test_machine m;
        m.set_smbios(smbios_oem_strings({"io.corvane.boot.loglevel=" + row.value}));
        if (row.confidential)
            m.make_confidential();

        log_set_max_level_from_smbios();

        EXPECT_EQ(max_log_level, row.level);
        EXPECT_EQ(m.messages(), only(row.warns ? "log_set_max_level_from_smbios: Failed to parse log level '" +
                                                     row.value + "', ignoring."
                                               : ""));
    }
}

TEST(Log, WaitsOnceForEachShownMessageUpToFour) {
    // Each message is worth 2.5 seconds up to four, so 7 give 10 seconds and not 17.5.
    for (const auto &[n_messages, microseconds] : {std::pair{0, 0}, {1, 2'500'000}, {3, 7'500'000}, {7, 10'000'000}}) {
        test_machine m;
        for (int i = 0; i < n_messages; i++)
            log_error(EFI_SUCCESS, "read me");
        wait_after_log_messages();
        wait_after_log_messages();
        EXPECT_EQ(m.stalled, static_cast<uint64_t>(microseconds));
    }
}

TEST(Log, WaitsOnlyWhenTheConsoleReallyChangesMode) {
    test_machine m;
    m.text_mode.CursorVisible = true;
    log_error(EFI_SUCCESS, "read me");

    EXPECT_EQ(set_console_graphics_mode(true), EFI_SUCCESS);
    m.add_console_control();
    EXPECT_EQ(set_console_graphics_mode(false), EFI_SUCCESS);
    EXPECT_TRUE(m.stalled == 0 && m.text_mode.CursorVisible);

    EXPECT_EQ(set_console_graphics_mode(true), EFI_SUCCESS);
    EXPECT_TRUE(m.graphics_mode && m.stalled > 0 && !m.text_mode.CursorVisible);

    // The machine is in graphics mode by now, so asking for text mode is a real change that needs
    // SetMode.
    for (const char *call : {"LocateProtocol", "GetMode", "SetMode"}) {
        m.fail(call);
        EXPECT_EQ(set_console_graphics_mode(false), EFI_DEVICE_ERROR) << call;
    }
}

TEST(Halt, AssertionNamesBothPlaces) {
    test_machine m;
    EXPECT_THAT(
        m.halt_of([] { efi_assert("a < b", "file.cpp", 12, "routine"); }),
        MatchesRegex("\\{0c\\}src/boot/efi-log.cpp:[0-9]+@efi_assert: corvane-boot: Assertion 'a < b' failed at "
                     "file.cpp:12@routine, halting.\r\n\\{07\\}"));
}

TEST(Halt, DoesNotRecurseWhenTheReportRunsOutOfMemoryToo) {
    test_machine m;
    // The failure outlasts xmalloc's own request, so the assertion report cannot allocate either.
    // Both reports set the error colour first, hence {0c} twice.
    m.fail("AllocatePool", 0);
    EXPECT_EQ(m.halt_of([] { xmalloc(1); }), "{0c}{0c}corvane-boot: Nested assertion failure, halting.");
}

TEST(StackGuard, ComesFromTheGeneratorOrDependsOnTheLoadAddress) {
    test_machine m;
    const uint64_t before = stack_guard;
    seed_stack_guard();
    EXPECT_EQ(stack_guard, before ^ CODE_ADDRESS);

    m.add_rng();
    seed_stack_guard();
    EXPECT_EQ(le(stack_guard), m.random_bytes(8));
}

} // namespace
} // namespace corvane
