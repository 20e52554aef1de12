// What the stub asks of shim.
#pragma once

#include "boot/efi/device-path.h"

namespace corvane {

bool shim_lock_present();
bool shim_image_loader_present();

// A security_validator that admits what shim's lock protocol verifies. It needs no context.
bool shim_lock_validator(const void *context, const EFI_DEVICE_PATH_PROTOCOL *path, const void *file_buffer,
                         size_t file_size);

} // namespace corvane
