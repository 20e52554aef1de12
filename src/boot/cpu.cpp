#include "boot/cpu.h"

namespace corvane {

cpuid_result cpuid(uint32_t leaf) {
    cpuid_result r{};
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(0));
    return r;
}

uint64_t read_msr(uint32_t index) {
    uint32_t low = 0;
    uint32_t high = 0;
    asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(index));
    return uint64_t{high} << 32 | low;
}

} // namespace corvane
