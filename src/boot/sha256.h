// SHA-256 (FIPS 180-4), for mixing the random seed.
#pragma once

#include "fundamental/basics.h"

namespace corvane {

constexpr size_t SHA256_DIGEST_SIZE = 32;

struct sha256_ctx {
    uint32_t state[8];
    uint64_t total;      // bytes compressed so far
    uint32_t buflen;     // bytes waiting in the buffer: less than one block between calls
    uint8_t buffer[128]; // two blocks, so that the padding always fits
};

void sha256_init(sha256_ctx *ctx);
void sha256_update(const void *data, size_t length, sha256_ctx *ctx);

// Returns `result`. The context still holds what was hashed: whoever hashed a secret wipes it.
uint8_t *sha256_finish(sha256_ctx *ctx, uint8_t result[SHA256_DIGEST_SIZE]);

} // namespace corvane
