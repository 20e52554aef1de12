#include "boot/efi-log.h"

#include "boot/compiler-runtime.h"
#include "boot/confidential-vm.h"
#include "boot/efi-format.h"
#include "boot/efi-string.h"
#include "boot/efi/console-control.h"
#include "boot/efi/rng.h"
#include "boot/smbios.h"

namespace corvane {

int max_log_level = LOG_INFO;
unsigned shown_message_count = 0;
bool assertion_in_progress = false;
uint64_t stack_guard = 0x9c3d'61f2'a84e'5b07;

namespace {

constexpr const char *log_level_names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};

constexpr uint8_t log_level_colours[] = {
    EFI_LIGHTRED, EFI_LIGHTRED, EFI_LIGHTRED, EFI_LIGHTRED, EFI_YELLOW, EFI_WHITE, EFI_WHITE, EFI_LIGHTGRAY,
};

void begin_message(uint8_t colour) {
    if (ST->ConOut->Mode->CursorColumn > 0)
        ST->ConOut->OutputString(ST->ConOut, u"\r\n");
    ST->ConOut->SetAttribute(ST->ConOut, colour);
}

} // namespace

EFI_STATUS log_status_message(EFI_STATUS status, int level, const char *format, ...) {
    if (level > max_log_level)
        return status;

    const auto attribute = static_cast<size_t>(ST->ConOut->Mode->Attribute);
    begin_message(log_level_colours[level]);

    va_list args;
    va_start(args, format);
    printf_internal(status, format, args, /*allocate=*/false);
    va_end(args);

    ST->ConOut->OutputString(ST->ConOut, u"\r\n");
    ST->ConOut->SetAttribute(ST->ConOut, attribute);
    shown_message_count++;
    return status;
}

void log_set_max_level_from_smbios() {
    // SMBIOS comes from the host, which a confidential guest does not trust.
    if (confidential_vm_detected())
        return;

    const char *value = smbios_find_oem_string("io.corvane.boot.loglevel=");
    if (!value)
        return;

    for (int level = LOG_EMERG; level <= LOG_DEBUG; level++)
        if (compare_string8_n(value, log_level_names[level], SIZE_MAX) == 0) {
            max_log_level = level;
            return;
        }
    log_warning(EFI_SUCCESS, "Failed to parse log level '%s', ignoring.", value);
}

void wait_after_log_messages() {
    constexpr size_t MICROSECONDS_PER_MESSAGE = 2'500'000;

    if (shown_message_count == 0)
        return;
    BS->Stall(min(shown_message_count, 4U) * MICROSECONDS_PER_MESSAGE);
    shown_message_count = 0;
}

EFI_STATUS set_console_graphics_mode(bool graphics) {
    EFI_CONSOLE_CONTROL_PROTOCOL *control = nullptr;
    EFI_STATUS err = locate_protocol(&control);
    if (err != EFI_SUCCESS)
        return err == EFI_NOT_FOUND ? EFI_SUCCESS : err;

    EFI_CONSOLE_CONTROL_SCREEN_MODE current{};
    BOOLEAN has_graphics = false;
    BOOLEAN input_locked = false;
    err = control->GetMode(control, &current, &has_graphics, &input_locked);
    if (err != EFI_SUCCESS)
        return err;

    const auto wanted = graphics ? EfiConsoleControlScreenGraphics : EfiConsoleControlScreenText;
    if (current == wanted)
        return EFI_SUCCESS;

    wait_after_log_messages();
    err = control->SetMode(control, wanted);
    ST->ConOut->EnableCursor(ST->ConOut, false);
    return err;
}

void efi_assert(const char *expression, const char *file, unsigned line, const char *function) {
    // The report itself can fail, for one when it is memory that has run out.
    if (assertion_in_progress)
        halt_with_message(u"corvane-boot: Nested assertion failure, halting.");
    assertion_in_progress = true;

    log_error(EFI_SUCCESS, "corvane-boot: Assertion '%s' failed at %s:%u@%s, halting.", expression, file, line,
              function);
    halt_forever();
}

void halt_forever() {
    for (;;)
        BS->Stall(60'000'000);
}

void halt_with_message(const char16_t *message) {
    begin_message(EFI_LIGHTRED);
    ST->ConOut->OutputString(ST->ConOut, message);
    halt_forever();
}

void stack_check_failed() {
    halt_with_message(u"corvane-boot: Stack check failed, halting.");
}

void unknown_error_halt() {
    halt_with_message(u"corvane-boot: Unknown error, halting.");
}

[[clang::no_stack_protector]] void seed_stack_guard() {
    EFI_RNG_PROTOCOL *rng = nullptr;
    if (locate_protocol(&rng) == EFI_SUCCESS)
        rng->GetRNG(rng, nullptr, sizeof(stack_guard), &stack_guard);
    else
        stack_guard ^= code_section_address();
}

} // namespace corvane
