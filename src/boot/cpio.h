// Archives in the "newc" format that Linux unpacks from its initrd. They are measured, so every byte written here is
// relied on.
#pragma once

#include "boot/efi/loaded-image.h"
#include "fundamental/iovec.h"

namespace corvane {

// Which files of the boot volume go into an archive, where they land, and how the archive is measured.
struct sidecar_source {
    const char16_t *dropin_dir; // null for the image's own drop-in directory
    const char16_t *match_suffix;
    const char16_t *exclude_suffix; // may be null
    const char *target_dir_prefix;
    uint32_t dir_mode;
    uint32_t access_mode;
    uint32_t tpm_pcr;
    const char16_t *tpm_description;
};

// Both routines log their failures and write their outputs only on success. The caller frees the archive with
// free_pool.

// Packs and measures the files. Where there are none, the result is empty and not measured. A full event log is
// reported, and gives the archive as not measured.
EFI_STATUS pack_cpio(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const sidecar_source &source, iovec *ret_buffer,
                     bool *ret_measured);

// Packs one file from memory, without measuring it.
EFI_STATUS pack_cpio_literal(const void *data, size_t data_size, const char *target_dir_prefix,
                             const char16_t *target_filename, uint32_t dir_mode, uint32_t access_mode,
                             iovec *ret_buffer);

} // namespace corvane
