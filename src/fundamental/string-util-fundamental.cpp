#include "fundamental/string-util-fundamental.h"

#include "fundamental/assertion.h"

namespace corvane {

const char16_t *endswith_no_case_internal(const char16_t *s, const char16_t *suffix) {
    ASSERT(suffix);

    const size_t length = string_length(s);
    const size_t suffix_length = string_length(suffix);
    if (length < suffix_length)
        return nullptr;

    const char16_t *tail = s + (length - suffix_length);
    for (size_t i = 0; i < suffix_length; i++)
        if (ascii_to_lower(tail[i]) != ascii_to_lower(suffix[i]))
            return nullptr;
    return tail;
}

} // namespace corvane
