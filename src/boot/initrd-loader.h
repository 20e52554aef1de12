// The device from which Linux pulls its initrd: a handle with a well-known device path and LoadFile2.
#pragma once

#include "boot/efi/base.h"
#include "fundamental/iovec.h"

namespace corvane {

// Offers the bytes, which are not copied and must stay. `*handle` is null on entry, and stays so for an empty initrd.
// EFI_ALREADY_STARTED if somebody offers an initrd already.
EFI_STATUS register_initrd_loader(iovec initrd, EFI_HANDLE *handle);

// Null is allowed.
void unregister_initrd_loader(EFI_HANDLE handle);

} // namespace corvane
