// Files and directories. Any status but EFI_SUCCESS is a failure, and leaves the out parameters as they were.
#pragma once

#include "boot/efi/simple-file-system.h"
#include "boot/pool-ptr.h"
#include "fundamental/assertion.h"

namespace corvane {

// Null is allowed.
void close_file(EFI_FILE_PROTOCOL *file);

using file_handle = owner<EFI_FILE_PROTOCOL, close_file>;

EFI_STATUS open_root_volume(EFI_HANDLE device, file_handle *ret);
EFI_STATUS open_file(EFI_FILE_PROTOCOL *dir, const char16_t *path, uint64_t mode, file_handle *ret);

// EFI_LOAD_ERROR if the path names a file.
EFI_STATUS open_directory(EFI_FILE_PROTOCOL *root, const char16_t *path, file_handle *ret);

// Reads the next entry into `buffer`, which starts out null with capacity 0 and is null again after the last entry.
// After a failure the buffer may be allocated, and holds no entry.
EFI_STATUS readdir(EFI_FILE_PROTOCOL *handle, pool_ptr<EFI_FILE_INFO> *buffer, size_t *capacity);

EFI_STATUS get_file_info(EFI_FILE_PROTOCOL *handle, pool_ptr<EFI_FILE_INFO> *ret);

// Reads a whole file. Two zero bytes, or three for an odd file size, follow it; `ret_size` does not count them.
EFI_STATUS file_read(EFI_FILE_PROTOCOL *dir, const char16_t *name, pool_ptr<uint8_t> *ret, size_t *ret_size);

// A stable insertion sort. `compare` is greater than 0 when its first argument belongs after its second.
template <typename T, typename Compare>
void sort_pointer_array(T **array, size_t n_members, Compare compare) {
    ASSERT(array || n_members == 0);

    for (size_t i = 1; i < n_members; i++) {
        T *entry = array[i];
        size_t k = i;
        for (; k > 0 && compare(array[k - 1], entry) > 0; k--)
            array[k] = array[k - 1];
        array[k] = entry;
    }
}

} // namespace corvane
