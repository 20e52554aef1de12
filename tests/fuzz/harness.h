// What every fuzz target supplies, and what they share.
#pragma once

#include "fake/scenarios.h"

namespace corvane::fake {

// Well-formed inputs to start from.
std::vector<bytes> fuzz_seeds();

// Gets a fresh machine. Unless a kernel runs or memory runs out, it must be left as it was found.
void fuzz_one(machine &m, const bytes &input);

inline void require(bool condition, const char *what) {
    if (!condition)
        misuse(what);
}

} // namespace corvane::fake
