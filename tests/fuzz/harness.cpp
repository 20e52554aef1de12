#include "fuzz/harness.h"

#include <fstream>

using namespace corvane::fake;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *folder = getenv("CORVANE_FUZZ_SEEDS");
    if (!folder)
        return 0;

    int number = 0;
    for (const bytes &seed : fuzz_seeds())
        std::ofstream(std::string(folder) + "/seed-" + std::to_string(number++), std::ios::binary) << seed;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    machine m;
    m.largest_allocation = 256 << 10;
    m.kernel_returns = corvane::EFI_LOAD_ERROR;

    try {
        fuzz_one(m, bytes_at(data, size));
        if (!m.leftovers().empty())
            misuse("left behind: " + m.leftovers()[0]);
    } catch (halted) {
        if (!contains(m.console, "Assertion 'BS->Allocate"))
            misuse("halted: " + m.console);
    }
    return 0;
}
