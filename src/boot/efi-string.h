// Memory, 8-bit strings and UTF-16 strings. Lengths and bounds count characters; SIZE_MAX is no bound.
#pragma once

#include "boot/pool-ptr.h"
#include "fundamental/string-util-fundamental.h"

namespace corvane {

// Comparisons return -1, 0 or 1, and order a null pointer before any other. The characters of 8-bit strings compare
// as signed values, UTF-16 units and the bytes of memory as unsigned ones.
int compare_string16(const char16_t *a, const char16_t *b);
int compare_string16_no_case(const char16_t *a, const char16_t *b);
int compare_string8_n(const char *a, const char *b, size_t n);
int compare_memory(const void *a, const void *b, size_t n);

// These two do nothing with a null pointer, and return their first argument.
void *copy_memory(void *dest, const void *src, size_t n);
void *fill_memory(void *p, uint8_t c, size_t n);

// Copies, and returns the end of the copy.
uint8_t *append_memory(void *dest, const void *src, size_t n);

const void *find_byte_in_memory(const void *p, uint8_t c, size_t n);

// A terminated copy of at most n characters. Null gives null.
string8 duplicate_string8_n(const char *s, size_t n);
string16 duplicate_string16_n(const char16_t *s, size_t n);

// Decodes at most n bytes of UTF-8, up to a NUL. What is malformed or does not fit one unit is left out, while
// overlong forms are accepted. Text decoded here is measured, so these rules must stay as they are.
string16 xstrn8_to_16(const char *str8, size_t n);

// Reads one or more decimal digits and returns what follows them; null without a digit, or if 64 bits overflow.
const char16_t *parse_number16(const char16_t *s, uint64_t *ret);

// The bytes that the string occupies, its NUL included.
inline size_t string16_size(const char16_t *s) {
    return (string_length(s) + 1) * sizeof(char16_t);
}

inline bool is_empty(const char16_t *s) {
    return !s || s[0] == 0;
}

constexpr char LOWER_HEX_DIGITS[] = "0123456789abcdef";

} // namespace corvane
