#pragma once

#include "fundamental/basics.h"

namespace corvane {

// Some bytes in memory. Who owns them is said where the iovec is kept.
struct iovec {
    const void *iov_base;
    size_t iov_len;
};

constexpr bool iovec_is_set(iovec v) {
    return v.iov_base && v.iov_len > 0;
}

constexpr bool iovec_is_valid(iovec v) {
    return v.iov_base || v.iov_len == 0;
}

} // namespace corvane
