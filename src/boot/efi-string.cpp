#include "boot/efi-string.h"

#include "boot/util.h"

namespace corvane {

namespace {

template <typename T>
int order(T a, T b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

// `key` gives the value by which a character is ordered.
template <typename Char, typename Key>
int compare_strings(const Char *a, const Char *b, size_t n, Key key) {
    if (!a || !b)
        return order(address_of(a), address_of(b));

    for (size_t i = 0; i < n; i++)
        if (a[i] == 0 || key(a[i]) != key(b[i]))
            return order(key(a[i]), key(b[i]));
    return 0;
}

template <typename Char>
pool_ptr<Char> duplicate_string(const Char *s, size_t n) {
    if (!s)
        return {};

    const size_t length = string_length(s, n);
    pool_ptr<Char> copy = xmalloc_array<Char>(length + 1);
    copy_memory(copy.get(), s, length * sizeof(Char));
    copy[length] = 0;
    return copy;
}

// The length of the sequence that this byte begins, or 0 if it cannot begin one.
size_t utf8_sequence_length(uint8_t lead) {
    size_t leading_ones = 0;
    while (leading_ones < 8 && (lead & (0x80 >> leading_ones)))
        leading_ones++;

    if (leading_ones == 0)
        return 1;
    return leading_ones >= 2 && leading_ones <= 6 ? leading_ones : 0;
}

bool utf8_decode(const uint8_t *sequence, size_t length, char16_t *ret) {
    uint32_t value = length == 1 ? sequence[0] : sequence[0] & (0x7fU >> length);
    for (size_t i = 1; i < length; i++) {
        if ((sequence[i] & 0xc0) != 0x80)
            return false;
        value = value << 6 | (sequence[i] & 0x3fU);
    }

    const bool is_surrogate = value >= 0xd800 && value <= 0xdfff;
    if (is_surrogate || value > 0xffff)
        return false;

    *ret = static_cast<char16_t>(value);
    return true;
}

} // namespace

int compare_string16(const char16_t *a, const char16_t *b) {
    return compare_strings(a, b, SIZE_MAX, [](char16_t unit) { return unit; });
}

int compare_string16_no_case(const char16_t *a, const char16_t *b) {
    return compare_strings(a, b, SIZE_MAX, ascii_to_lower);
}

int compare_string8_n(const char *a, const char *b, size_t n) {
    return compare_strings(a, b, n, [](char c) { return static_cast<int8_t>(c); });
}

int compare_memory(const void *a, const void *b, size_t n) {
    if (!a || !b)
        return order(address_of(a), address_of(b));

    const auto *left = static_cast<const uint8_t *>(a);
    const auto *right = static_cast<const uint8_t *>(b);
    for (size_t i = 0; i < n; i++)
        if (left[i] != right[i])
            return order(left[i], right[i]);
    return 0;
}

void *copy_memory(void *dest, const void *src, size_t n) {
    if (!dest || !src || n == 0)
        return dest;

    if (BS)
        BS->CopyMem(dest, src, n);
    else
        for (size_t i = 0; i < n; i++)
            static_cast<uint8_t *>(dest)[i] = static_cast<const uint8_t *>(src)[i];
    return dest;
}

void *fill_memory(void *p, uint8_t c, size_t n) {
    if (!p || n == 0)
        return p;

    if (BS)
        BS->SetMem(p, n, c);
    else
        for (size_t i = 0; i < n; i++)
            static_cast<uint8_t *>(p)[i] = c;
    return p;
}

uint8_t *append_memory(void *dest, const void *src, size_t n) {
    return static_cast<uint8_t *>(copy_memory(dest, src, n)) + n;
}

const void *find_byte_in_memory(const void *p, uint8_t c, size_t n) {
    if (!p)
        return nullptr;

    const auto *bytes = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++)
        if (bytes[i] == c)
            return bytes + i;
    return nullptr;
}

string8 duplicate_string8_n(const char *s, size_t n) {
    return duplicate_string(s, n);
}

string16 duplicate_string16_n(const char16_t *s, size_t n) {
    return duplicate_string(s, n);
}

string16 xstrn8_to_16(const char *str8, size_t n) {
    ASSERT(str8 || n == 0);

    if (n == SIZE_MAX)
        n = string_length(str8);

    // Every unit consumes at least one byte.
    string16 str16 = xmalloc_array<char16_t>(n + 1);
    size_t n_units = 0;

    const auto *bytes = reinterpret_cast<const uint8_t *>(str8);
    for (size_t i = 0; i < n && bytes[i] != 0;) {
        const size_t length = utf8_sequence_length(bytes[i]);
        if (length > n - i)
            break;
        if (length > 0 && utf8_decode(bytes + i, length, &str16[n_units]))
            n_units++;
        i += max<size_t>(length, 1);
    }

    str16[n_units] = 0;
    return str16;
}

const char16_t *parse_number16(const char16_t *s, uint64_t *ret) {
    uint64_t value = 0;
    const char16_t *end = s;
    for (; *end >= u'0' && *end <= u'9'; end++)
        if (!checked_multiply(&value, 10) || !checked_add(&value, *end - u'0'))
            return nullptr;
    if (end == s)
        return nullptr;

    *ret = value;
    return end;
}

} // namespace corvane
