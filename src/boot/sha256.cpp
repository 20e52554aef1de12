#include "boot/sha256.h"

#include "boot/efi-string.h"
#include "fundamental/byte-reader.h"

namespace corvane {

namespace {

constexpr uint32_t BLOCK_SIZE = 64;

constexpr uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t rotate_right(uint32_t word, unsigned bits) {
    return word >> bits | word << (32 - bits);
}

void compress(uint32_t state[8], const be32 block[16]) {
    uint32_t w[64];
    for (size_t t = 0; t < 16; t++)
        w[t] = block[t].value();
    for (size_t t = 16; t < 64; t++) {
        const uint32_t s0 = rotate_right(w[t - 15], 7) ^ rotate_right(w[t - 15], 18) ^ w[t - 15] >> 3;
        const uint32_t s1 = rotate_right(w[t - 2], 17) ^ rotate_right(w[t - 2], 19) ^ w[t - 2] >> 10;
        w[t] = s1 + w[t - 7] + s0 + w[t - 16];
    }

    uint32_t v[8];
    copy_memory(v, state, sizeof(v));
    auto &[a, b, c, d, e, f, g, h] = v;

    for (size_t t = 0; t < 64; t++) {
        const uint32_t s0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
        const uint32_t s1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
        const uint32_t t1 = h + s1 + ((e & f) ^ (~e & g)) + ROUND_CONSTANTS[t] + w[t];
        const uint32_t t2 = s0 + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }

    for (size_t i = 0; i < count_of(v); i++)
        state[i] += v[i];

    // Both arrays would give the message away, and the message is seed material.
    fill_memory(w, 0, sizeof(w));
    fill_memory(v, 0, sizeof(v));
}

// `length` is a multiple of the block size.
void sha256_transform(const uint8_t *data, size_t length, sha256_ctx *ctx) {
    ctx->total += length;
    for (size_t offset = 0; offset < length; offset += BLOCK_SIZE)
        compress(ctx->state, reinterpret_cast<const be32 *>(data + offset));
}

} // namespace

void sha256_init(sha256_ctx *ctx) {
    *ctx = {.state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19}};
}

void sha256_update(const void *data, size_t length, sha256_ctx *ctx) {
    const auto *bytes = static_cast<const uint8_t *>(data);

    while (length > 0) {
        const size_t taken = min<size_t>(length, BLOCK_SIZE - ctx->buflen);
        if (taken == BLOCK_SIZE && address_of(bytes) % 4 == 0) {
            sha256_transform(bytes, BLOCK_SIZE, ctx);
        } else {
            copy_memory(ctx->buffer + ctx->buflen, bytes, taken);
            ctx->buflen = (ctx->buflen + taken) % BLOCK_SIZE;
            if (ctx->buflen == 0)
                sha256_transform(ctx->buffer, BLOCK_SIZE, ctx);
        }
        bytes += taken;
        length -= taken;
    }
}

uint8_t *sha256_finish(sha256_ctx *ctx, uint8_t result[SHA256_DIGEST_SIZE]) {
    const uint64_t bit_count = __builtin_bswap64(8 * (ctx->total + ctx->buflen));
    const size_t padded_size = round_up(ctx->buflen + 1 + sizeof(bit_count), BLOCK_SIZE);

    fill_memory(ctx->buffer + ctx->buflen, 0, padded_size - ctx->buflen);
    ctx->buffer[ctx->buflen] = 0x80;
    copy_memory(ctx->buffer + padded_size - sizeof(bit_count), &bit_count, sizeof(bit_count));
    sha256_transform(ctx->buffer, padded_size, ctx);

    for (size_t i = 0; i < count_of(ctx->state); i++)
        reinterpret_cast<be32 *>(result)[i] = be32::from(ctx->state[i]);
    return result;
}

} // namespace corvane
