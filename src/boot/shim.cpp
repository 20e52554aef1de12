#include "boot/shim.h"

#include "boot/device-path-util.h"
#include "boot/efi/shim.h"
#include "boot/util-file.h"

namespace corvane {

namespace {

bool read_file_at(const EFI_DEVICE_PATH_PROTOCOL *path, pool_ptr<uint8_t> *ret, size_t *ret_size) {
    EFI_HANDLE volume = nullptr;
    const EFI_DEVICE_PATH_PROTOCOL *file_nodes = nullptr;
    if (!path || locate_device_path<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(path, &volume, &file_nodes) != EFI_SUCCESS)
        return false;

    file_handle root;
    if (open_root_volume(volume, &root) != EFI_SUCCESS)
        return false;

    string16 name;
    if (device_path_to_str(file_nodes, &name) != EFI_SUCCESS || !name)
        return false;

    return file_read(root.get(), name.get(), ret, ret_size) == EFI_SUCCESS;
}

} // namespace

bool shim_lock_present() {
    return protocol_present<SHIM_LOCK>();
}

bool shim_image_loader_present() {
    return protocol_present<SHIM_IMAGE_LOADER>();
}

bool shim_lock_validator(const void * /*context*/, const EFI_DEVICE_PATH_PROTOCOL *path, const void *file_buffer,
                         size_t file_size) {
    pool_ptr<uint8_t> contents;
    if (!file_buffer) {
        if (!read_file_at(path, &contents, &file_size))
            return false;
        file_buffer = contents.get();
    }

    // Verify takes 32 bits: of a larger file it would see only the start.
    if (file_size > UINT32_MAX)
        return false;

    SHIM_LOCK *lock = nullptr;
    return locate_protocol(&lock) == EFI_SUCCESS &&
           lock->Verify(file_buffer, static_cast<uint32_t>(file_size)) == EFI_SUCCESS;
}

} // namespace corvane
