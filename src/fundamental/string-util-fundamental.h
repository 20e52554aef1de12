// String routines that need neither the firmware nor memory of their own.
#pragma once

#include "fundamental/basics.h"

namespace corvane {

// The number of characters before the NUL, but at most `bound`.
template <typename Char>
constexpr size_t string_length(const Char *s, size_t bound = SIZE_MAX) {
    size_t length = 0;
    while (length < bound && s[length] != 0)
        length++;
    return length;
}

// Only 'A' to 'Z' are folded.
constexpr char16_t ascii_to_lower(char16_t unit) {
    return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

// Where `suffix` begins at the end of `s`, ignoring ASCII case, or null if `s` ends otherwise.
const char16_t *endswith_no_case_internal(const char16_t *s, const char16_t *suffix);

} // namespace corvane
