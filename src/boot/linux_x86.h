#pragma once

#include "boot/efi/base.h"
#include "fundamental/iovec.h"

namespace corvane {

// Starts the kernel through the EFI handover entry of the x86 boot protocol. The arguments are those of linux_exec.
// The kernel runs where it lies, so `kernel` must have as much room as the kernel needs in memory.
// Returns only with an error, or with the status of a kernel that called Exit, and with everything freed.
EFI_STATUS linux_exec_efi_handover(EFI_HANDLE parent_image, const char16_t *cmdline, iovec kernel, iovec initrd);

} // namespace corvane
