// The little that would otherwise come from a standard library.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace corvane {

template <typename T>
constexpr T min(T a, T b) {
    return b < a ? b : a;
}

template <typename T>
constexpr T max(T a, T b) {
    return a < b ? b : a;
}

template <typename T, size_t N>
constexpr size_t count_of(const T (&)[N]) {
    return N;
}

template <typename T>
constexpr T &&move(T &value) {
    return static_cast<T &&>(value);
}

// Cannot wrap, whatever the value.
constexpr uint64_t divide_round_up(uint64_t value, uint64_t unit) {
    return value / unit + (value % unit != 0 ? 1 : 0);
}

// The caller knows that the result fits.
constexpr uint64_t round_up(uint64_t value, uint64_t unit) {
    return divide_round_up(value, unit) * unit;
}

// These two return false when the result does not fit.
[[nodiscard]] constexpr bool checked_add(uint64_t *value, uint64_t addend) {
    return !__builtin_add_overflow(*value, addend, value);
}

[[nodiscard]] constexpr bool checked_multiply(uint64_t *value, uint64_t factor) {
    return !__builtin_mul_overflow(*value, factor, value);
}

// Boot services run identity-mapped, so that a physical address and a pointer are the same number.
inline uint64_t address_of(const void *pointer) {
    return reinterpret_cast<uintptr_t>(pointer);
}

template <typename T = uint8_t>
T *pointer_to(uint64_t address) {
    return reinterpret_cast<T *>(address);
}

} // namespace corvane
