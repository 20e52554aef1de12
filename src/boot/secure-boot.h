// The state of Secure Boot, and a way to have one image judged by the stub before the firmware judges it.
#pragma once

#include "boot/efi/security-arch.h"
#include "fundamental/iovec.h"

namespace corvane {

// False also where the firmware cannot tell.
bool secure_boot_active();

// True admits the image; false leaves the decision to the firmware. The firmware may ask without a path, and it may
// ask without the image's bytes.
using security_validator = bool (*)(const void *context, const EFI_DEVICE_PATH_PROTOCOL *path, const void *file_buffer,
                                    size_t file_size);

// LoadImage, from `source` if it is set and else from the file at `path`. Unless `validator` is null, it is asked
// first, for this one call. The firmware may hand back a handle even when it fails; the caller unloads that too.
EFI_STATUS load_image(EFI_HANDLE parent, const EFI_DEVICE_PATH_PROTOCOL *path, iovec source,
                      security_validator validator, const void *validator_context, EFI_HANDLE *ret_image);

// Null is allowed.
void unload_image(EFI_HANDLE image);

} // namespace corvane
