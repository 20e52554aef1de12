#pragma once

#include "boot/efi/base.h"

namespace corvane {

// Clears the screen, draws the BMP file in its centre and switches the console to graphics. Logs nothing.
EFI_STATUS graphics_splash(const void *content, size_t size);

} // namespace corvane
