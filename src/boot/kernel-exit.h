// A kernel that fails does not return: it calls the boot service Exit with the handle that it was given. Where that is
// the stub's, the firmware would unload the stub with nothing cleaned up, and the next boot option would find an initrd
// device that points into freed memory.
#pragma once

#include "boot/efi/base.h"

namespace corvane {

// Calls `enter_kernel(context)` and returns its status, or the one with which Exit is called for `image` meanwhile.
// Exit for any other handle goes to whoever had it before. Afterwards the boot-services table is as it was.
//
// Exit skips the rest of `enter_kernel`, which therefore must not own anything.
EFI_STATUS call_catching_exit(EFI_HANDLE image, EFI_STATUS (*enter_kernel)(const void *context), const void *context);

template <typename Callable>
EFI_STATUS call_catching_exit(EFI_HANDLE image, const Callable &enter_kernel) {
    const auto call = [](const void *context) { return (*static_cast<const Callable *>(context))(); };
    return call_catching_exit(image, call, &enter_kernel);
}

} // namespace corvane
