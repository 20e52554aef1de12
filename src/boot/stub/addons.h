// Add-ons: PE images on the boot volume whose sections extend the unified image. Their code never runs. They are
// loaded through the firmware all the same, because that is what checks their signatures.
#pragma once

#include "boot/efi/loaded-image.h"
#include "boot/util.h"

namespace corvane {

// One section of an add-on. Both members are pool blocks, which go back with the addon_blobs that hold them.
struct named_addon {
    const char16_t *filename; // also what describes the blob in the event log
    iovec blob;
};

// Each list is in the order of loading.
struct addon_blobs {
    pool_array<named_addon> dt_addons;
    pool_array<named_addon> initrd_addons;
    pool_array<named_addon> ucode_addons;

    ~addon_blobs();
};

// Collects the global add-ons, then the image's own. `uname` is the kernel's release, or null. Nothing is measured
// yet. Whatever fails is logged and left out.
void load_all_addons(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *uname,
                     string16 *cmdline_addons, addon_blobs *blobs);

// A tagged event in PCR 12.
EFI_STATUS measure_addon(const named_addon &addon, uint32_t event_id, bool *ret_measured);

} // namespace corvane
