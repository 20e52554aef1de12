// The files that lie beside an image: where they are, and which names are taken. Whoever can write to the boot
// volume chooses these names.
#pragma once

#include "boot/efi/loaded-image.h"
#include "boot/util-file.h"

namespace corvane {

// The root of the volume that the image was loaded from. Succeeds without one if the image came from memory, the
// network or anything else that has no file system.
EFI_STATUS open_boot_volume(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, file_handle *ret);

// The image's drop-in directory: its path without a boot counter, followed by ".extra.d". Null if `file_path` is null
// or not the path of a file.
string16 extra_dir_path(const EFI_DEVICE_PATH_PROTOCOL *file_path);

// Owned copies of file names.
struct name_list {
    pool_ptr<const char16_t *> items;
    size_t n_items = 0;
    size_t n_allocated = 0;

    ~name_list();
    const char16_t *const *begin() const { return items.get(); }
    const char16_t *const *end() const { return items.get() + n_items; }
};

// Fills the empty list with the directory's files whose names are plain ASCII and end in `match_suffix`, but not in
// `exclude_suffix`, which may be null. They are sorted, so that what is measured does not depend on the order of the
// directory's entries.
EFI_STATUS list_files(EFI_FILE_PROTOCOL *dir, const char16_t *match_suffix, const char16_t *exclude_suffix,
                      name_list *names);

} // namespace corvane
