#pragma once

#include "fundamental/iovec.h"

namespace corvane {

// The one way in which bytes from outside are read. Offsets and counts may be anything at all: what does not lie
// wholly inside the bytes comes back as null. Offsets are 64 bits wide, so sums of 32-bit fields cannot wrap on
// their way here.
class byte_reader {
public:
    byte_reader() = default;
    explicit byte_reader(iovec bytes) : base(static_cast<const uint8_t *>(bytes.iov_base)), length(bytes.iov_len) {}

    size_t size() const { return length; }

    // `count` records of type T at `offset`.
    template <typename T>
    const T *at(uint64_t offset, uint64_t count = 1) const {
        static_assert(alignof(T) == 1, "outside bytes may lie at any address: declare the record packed");
        if (offset > length || count > (length - offset) / sizeof(T))
            return nullptr;
        return reinterpret_cast<const T *>(base + offset);
    }

    // The string at `offset`, provided that its NUL lies inside too.
    const char *string_at(uint64_t offset) const {
        for (uint64_t end = offset; end < length; end++)
            if (base[end] == 0)
                return at<char>(offset);
        return nullptr;
    }

    // As much of the `count` bytes at `offset` as lies inside, which may be nothing.
    byte_reader window(uint64_t offset, uint64_t count = UINT64_MAX) const {
        if (offset >= length)
            return {};
        return byte_reader{{base + offset, min<uint64_t>(count, length - offset)}};
    }

private:
    const uint8_t *base = nullptr;
    size_t length = 0;
};

// A big-endian 32-bit field. Little-endian fields are plain members of packed records.
struct [[gnu::packed]] be32 {
    uint32_t stored;

    static constexpr be32 from(uint32_t value) { return {__builtin_bswap32(value)}; }
    constexpr uint32_t value() const { return __builtin_bswap32(stored); }
};

} // namespace corvane
