#include "report.h"

#include "boot/efi/security-arch.h"

extern "C" void *memcpy(void *dest, const void *src, size_t n) {
    corvane::BS->CopyMem(dest, src, n);
    return dest;
}

extern "C" void *memset(void *p, int c, size_t n) {
    corvane::BS->SetMem(p, n, static_cast<uint8_t>(c));
    return p;
}

namespace corvane {

namespace {

constexpr uint16_t DEBUG_CONSOLE_PORT = 0xe9;
constexpr uint16_t DEBUG_EXIT_PORT = 0xf4;

void write_port(uint16_t port, char value) {
    asm volatile("outb %0, %1" : : "a"(value), "d"(port));
}

} // namespace

void set_tables(EFI_SYSTEM_TABLE *system_table) {
    ST = system_table;
    BS = system_table->BootServices;
    RT = system_table->RuntimeServices;
}

void put_text(const char *text) {
    while (*text)
        write_port(DEBUG_CONSOLE_PORT, *text++);
}

void report_bytes(const char *key, const void *data, size_t size) {
    put_text(key);
    put_text(" ");
    for (size_t i = 0; i < size; i++) {
        const uint8_t byte = static_cast<const uint8_t *>(data)[i];
        write_port(DEBUG_CONSOLE_PORT, "0123456789abcdef"[byte >> 4]);
        write_port(DEBUG_CONSOLE_PORT, "0123456789abcdef"[byte & 15]);
    }
    put_text("\n");
}

void report_number(const char *key, uint64_t value) {
    report_bytes(key, &value, sizeof(value));
}

void report_security_members(const char *key) {
    EFI_SECURITY_ARCH_PROTOCOL *security = nullptr;
    EFI_SECURITY2_ARCH_PROTOCOL *security2 = nullptr;
    if (locate_protocol(&security) != EFI_SUCCESS || locate_protocol(&security2) != EFI_SUCCESS)
        return;

    const void *members[] = {reinterpret_cast<void *>(security->FileAuthenticationState),
                             reinterpret_cast<void *>(security2->FileAuthentication)};
    report_bytes(key, members, sizeof(members));
}

void power_off() {
    for (;;)
        write_port(DEBUG_EXIT_PORT, 0);
}

void *allocate(size_t size) {
    constexpr auto EfiBootServicesData = static_cast<EFI_MEMORY_TYPE>(4);

    void *p = nullptr;
    if (BS->AllocatePool(EfiBootServicesData, size, &p) != EFI_SUCCESS)
        power_off();
    return p;
}

} // namespace corvane
