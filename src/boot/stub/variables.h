// The variables in which the stub tells the operating system what it did.
#pragma once

#include "boot/efi/loaded-image.h"
#include "boot/stub/measured-flags.h"

namespace corvane {

void export_stub_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile);

// Names each PCR whose record is complete. Comes after the last measurement.
void export_pcr_variables(const measured_flags &flags);

} // namespace corvane
