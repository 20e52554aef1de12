// SHA-1 (FIPS 180-4). It only forms hardware IDs; nothing relies on its strength.
#pragma once

#include "fundamental/basics.h"

namespace corvane {

constexpr size_t SHA1_DIGEST_SIZE = 20;

struct sha1_ctx {
    uint32_t state[5];
    uint32_t count[2]; // bits hashed so far, low word first
    uint8_t buffer[64];
};

void sha1_init(sha1_ctx *ctx);
void sha1_update(const void *data, size_t length, sha1_ctx *ctx);

// Leaves the context zeroed.
void sha1_finish(sha1_ctx *ctx, uint8_t result[SHA1_DIGEST_SIZE]);

} // namespace corvane
