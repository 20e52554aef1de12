// The variables of the boot-loader interface. A write that fails is passed over.
#pragma once

#include "boot/efi/loaded-image.h"

namespace corvane {

// The Loader variables, each only if no boot loader has set it before.
void export_common_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image);

void export_variable(const char16_t *name, const char16_t *value);

// Where the image came from, as far as that is known.
struct origin_variable_names {
    const char16_t *part_uuid;
    const char16_t *url;
    const char16_t *image_identifier;
};
void export_origin(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const origin_variable_names &names,
                   void (*write)(const char16_t *name, const char16_t *value));

} // namespace corvane
