#pragma once

#include "boot/efi/base.h"
#include "fundamental/iovec.h"

namespace corvane {

// Starts the kernel: through the firmware's loader under Secure Boot with shim, else by the stub's own PE loader, or
// through the EFI handover entry if the kernel has no PE entry point to use.
//
// `cmdline` may be null and `initrd` empty; both must stay valid. Returns only if the kernel was not started or came
// back, with everything undone. A kernel that called Exit, or returned from its PE entry, gives the status, even
// EFI_SUCCESS.
EFI_STATUS linux_exec(EFI_HANDLE parent_image, const char16_t *cmdline, iovec kernel, iovec initrd);

} // namespace corvane
