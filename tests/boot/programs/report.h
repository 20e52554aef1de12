// How the test programs talk to the test: lines of "key hex" on QEMU's debug console.
#pragma once

#include "boot/efi/device-path.h"
#include "boot/firmware.h"
#include "fundamental/iovec.h"

namespace corvane {

void set_tables(EFI_SYSTEM_TABLE *system_table);

void put_text(const char *text);
void report_bytes(const char *key, const void *data, size_t size);
void report_number(const char *key, uint64_t value);

// The first members of the two security protocols, which the stub replaces for a moment.
void report_security_members(const char *key);

[[noreturn]] void power_off();

// Counts instructions when QEMU runs with -icount.
inline uint64_t clock_ticks() {
    return __builtin_ia32_rdtsc();
}

constexpr struct {
    VENDOR_DEVICE_PATH vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
} INITRD_PATH = {{{4, 3, 20}, "5568e427-68fc-4f3d-ac74-ca555231cc68"_guid}, END_ENTIRE_NODE};

// Memory of a type that the stub never asks for, so that the launcher can tell what the stub left behind.
void *allocate(size_t size);

} // namespace corvane
