#pragma once

#include "boot/efi/system-table.h"

namespace corvane {

// The image's entry point. Returns only if the boot cannot go on, or if the kernel came back.
extern "C" EFIAPI EFI_STATUS stub_entry_point(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);

} // namespace corvane
