// Messages on the console, the fatal halts, and the stack guard.
#pragma once

#include "boot/efi/base.h"
#include "fundamental/assertion.h"

namespace corvane {

enum : uint8_t { LOG_EMERG, LOG_ALERT, LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG };

extern int max_log_level;
extern unsigned shown_message_count;
extern bool assertion_in_progress;

// Shows the message unless its level is above max_log_level. Returns `status`, whose text %m prints, so that an
// error is logged and returned in one step. Called through the macros below.
EFI_STATUS log_status_message(EFI_STATUS status, int level, const char *format, ...);

// Takes max_log_level from an SMBIOS OEM string, except in a confidential guest.
void log_set_max_level_from_smbios();

// Gives the user time to read what was shown since the last wait, before the screen changes.
void wait_after_log_messages();

EFI_STATUS set_console_graphics_mode(bool graphics);

[[noreturn]] void halt_forever();
[[noreturn]] void halt_with_message(const char16_t *message);
[[noreturn]] void stack_check_failed();
[[noreturn]] void unknown_error_halt();

// The compiler's stack protector knows the guard under a name of its own.
extern uint64_t stack_guard asm("__stack_chk_guard");

// Changes the guard, so no routine that checks it may be active: only the entry point calls this.
void seed_stack_guard();

} // namespace corvane

#define log_error(status, ...) log_at(LOG_ERR, status, __VA_ARGS__)
#define log_warning(status, ...) log_at(LOG_WARNING, status, __VA_ARGS__)
#define log_debug(status, ...) log_at(LOG_DEBUG, status, __VA_ARGS__)
#define log_at(level, status, ...) log_as(__func__, level, status, __VA_ARGS__)

// For a helper whose messages carry the name of the step that it is a piece of.
#define log_error_as(function, status, ...) log_as(function, LOG_ERR, status, __VA_ARGS__)
#define log_as(function, level, status, format, ...)                                                                   \
    ::corvane::log_status_message(status, level, "%s:%i@%s: " format, __FILE__, __LINE__,                              \
                                  function __VA_OPT__(, ) __VA_ARGS__)
