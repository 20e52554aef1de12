#include "boot/sha1.h"

#include "boot/efi-string.h"
#include "fundamental/byte-reader.h"

namespace corvane {

namespace {

constexpr size_t BLOCK_SIZE = sizeof(sha1_ctx::buffer);

constexpr uint32_t rotate_left(uint32_t word, unsigned bits) {
    return word << bits | word >> (32 - bits);
}

constexpr uint32_t ROUND_CONSTANTS[] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6}; // for twenty rounds each

constexpr uint32_t round_function(size_t round, uint32_t b, uint32_t c, uint32_t d) {
    if (round < 20)
        return d ^ (b & (c ^ d)); // Ch
    if (round >= 40 && round < 60)
        return (b & c) | (d & (b | c)); // Maj
    return b ^ c ^ d;                   // Parity
}

void sha1_transform(uint32_t state[5], const uint8_t block[BLOCK_SIZE]) {
    uint32_t w[80];
    for (size_t t = 0; t < 16; t++)
        w[t] = reinterpret_cast<const be32 *>(block)[t].value();
    for (size_t t = 16; t < 80; t++)
        w[t] = rotate_left(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    for (size_t t = 0; t < 80; t++)
        w[t] += ROUND_CONSTANTS[t / 20];

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

    // The compiler writes the 80 rounds out, so that none of them has to choose its function.
#pragma clang loop unroll(full)
    for (size_t t = 0; t < 80; t++) {
        const uint32_t next = rotate_left(a, 5) + round_function(t, b, c, d) + e + w[t];
        e = d;
        d = c;
        c = rotate_left(b, 30);
        b = a;
        a = next;
    }

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

size_t pending_bytes(const sha1_ctx *ctx) {
    return ctx->count[0] / 8 % BLOCK_SIZE;
}

} // namespace

void sha1_init(sha1_ctx *ctx) {
    *ctx = {.state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0}};
}

void sha1_update(const void *data, size_t length, sha1_ctx *ctx) {
    size_t pending = pending_bytes(ctx);

    const uint64_t bits = (uint64_t{ctx->count[1]} << 32 | ctx->count[0]) + 8 * length;
    ctx->count[0] = static_cast<uint32_t>(bits);
    ctx->count[1] = static_cast<uint32_t>(bits >> 32);

    const auto *bytes = static_cast<const uint8_t *>(data);
    while (pending + length >= BLOCK_SIZE) {
        const size_t taken = BLOCK_SIZE - pending;
        if (pending > 0)
            copy_memory(ctx->buffer + pending, bytes, taken);
        sha1_transform(ctx->state, pending > 0 ? ctx->buffer : bytes);
        bytes += taken;
        length -= taken;
        pending = 0;
    }
    copy_memory(ctx->buffer + pending, bytes, length);
}

void sha1_finish(sha1_ctx *ctx, uint8_t result[SHA1_DIGEST_SIZE]) {
    const be32 bit_count[] = {be32::from(ctx->count[1]), be32::from(ctx->count[0])};

    sha1_update("\x80", 1, ctx);
    while (pending_bytes(ctx) != BLOCK_SIZE - sizeof(bit_count))
        sha1_update("\0", 1, ctx);
    sha1_update(bit_count, sizeof(bit_count), ctx);

    for (size_t i = 0; i < count_of(ctx->state); i++)
        reinterpret_cast<be32 *>(result)[i] = be32::from(ctx->state[i]);
    fill_memory(ctx, 0, sizeof(*ctx));
}

} // namespace corvane
