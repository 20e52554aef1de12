// The only two instructions that the stub needs beyond what the compiler emits.
#pragma once

#include "fundamental/basics.h"

namespace corvane {

struct cpuid_result {
    uint32_t eax, ebx, ecx, edx;
};

// Always asks for sub-leaf 0.
cpuid_result cpuid(uint32_t leaf);

// Faults if the processor has no such register.
uint64_t read_msr(uint32_t index);

} // namespace corvane
