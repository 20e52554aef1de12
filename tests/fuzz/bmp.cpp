// The splash picture.
#include "fuzz/harness.h"

#include "boot/splash.h"

namespace corvane::fake {

std::vector<bytes> fuzz_seeds() {
    const bytes masks = le(0xf00) + le(0xf0) + le(0xf) + le(0xf000);
    std::vector<bytes> seeds{bmp_file({2, 2, 16, bytes(8, 'p'), masks, "", 0, 3})};
    for (const uint16_t depth : {1, 4, 8, 16, 24, 32})
        seeds.push_back(bmp_file({3, 2, depth, bytes(24, 'p'), "", bytes(depth <= 8 ? 4 << depth : 0, 'c')}));
    return seeds;
}

void fuzz_one(machine &m, const bytes &input) {
    m.add_screen(40, 30);

    // With the size field put right, a mutation of the length gets past the first check.
    const iovec file = m.hold(input.size() < 6 ? input : patched(input, {{2, le<uint32_t>(input.size())}}));
    graphics_splash(file.iov_base, file.iov_len);
}

} // namespace corvane::fake
