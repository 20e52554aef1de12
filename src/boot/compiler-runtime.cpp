#include "boot/compiler-runtime.h"

#include "boot/efi-log.h"
#include "boot/efi-string.h"
#include "boot/pe.h"

// The names are the toolchain's. NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {

extern const corvane::pe_dos_header __ImageBase;

// The compiler emits calls to these of its own accord.

void *memcpy(void *dest, const void *src, size_t n) {
    return corvane::copy_memory(dest, src, n);
}

void *memset(void *p, int c, size_t n) {
    return corvane::fill_memory(p, static_cast<uint8_t>(c), n);
}

[[noreturn]] void __stack_chk_fail() {
    corvane::stack_check_failed();
}

} // extern "C"
// NOLINTEND(bugprone-reserved-identifier)

namespace corvane {

uint64_t code_section_address() {
    const uint64_t base = address_of(&__ImageBase);
    return base + pointer_to<const pe_header>(base + __ImageBase.e_lfanew)->BaseOfCode;
}

} // namespace corvane
