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

// A walk over the files of a directory that have plain ASCII names with the given suffix.
struct directory_scan {
    EFI_FILE_PROTOCOL *dir;
    const char16_t *match_suffix;
    const char16_t *exclude_suffix = nullptr;

    pool_ptr<EFI_FILE_INFO> entry;
    size_t capacity = 0;
    EFI_STATUS status = EFI_SUCCESS;
};

// The next name, valid until the next call. Null at the end and after a failure, which `status` tells apart.
const char16_t *scan_next_name(directory_scan *scan);

// Owned copies of file names.
class name_list {
public:
    ~name_list();

    // False if the list cannot grow any more.
    [[nodiscard]] bool append(const char16_t *name);

    // By the values of the units, so that what is measured does not depend on the order of the directory's entries.
    void sort();

    bool empty() const { return n_items == 0; }
    const char16_t *const *begin() const { return items.get(); }
    const char16_t *const *end() const { return items.get() + n_items; }

private:
    pool_ptr<const char16_t *> items; // null-terminated
    size_t n_items = 0;
    size_t n_allocated = 0;
};

} // namespace corvane
