// Fatal assertions. They are never compiled out, so that a condition may do the work that it checks.
#pragma once

namespace corvane {

// Reports the failed condition and halts the machine. Defined with the logging routines.
[[noreturn]] void efi_assert(const char *expression, const char *file, unsigned line, const char *function);

} // namespace corvane

#define ASSERT(condition) ASSERT_AS(condition, #condition)

// For a condition whose reported text is fixed, while the code is better written another way.
#define ASSERT_AS(condition, text) ((condition) ? void() : ::corvane::efi_assert(text, __FILE__, __LINE__, __func__))

#define ASSERT_NOT_REACHED() ::corvane::efi_assert("Code should not be reached", __FILE__, __LINE__, __func__)
