#include "boot/initrd-loader.h"

#include "boot/efi/load-file2.h"
#include "boot/util.h"

namespace corvane {

namespace {

constexpr EFI_GUID LINUX_EFI_INITRD_MEDIA_GUID = "5568e427-68fc-4f3d-ac74-ca555231cc68"_guid;

constexpr struct {
    VENDOR_DEVICE_PATH vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
} INITRD_MEDIA_PATH = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH)}, LINUX_EFI_INITRD_MEDIA_GUID},
    END_ENTIRE_NODE,
};
static_assert(sizeof(INITRD_MEDIA_PATH) == 24);

// The protocol comes first, so that LoadFile finds the data from its own interface pointer.
struct initrd_loader {
    EFI_LOAD_FILE2_PROTOCOL load_file2;
    iovec data;
};

EFIAPI EFI_STATUS initrd_loader_load_file(EFI_LOAD_FILE2_PROTOCOL *self, const EFI_DEVICE_PATH_PROTOCOL *file_path,
                                          BOOLEAN boot_policy, size_t *buffer_size, void *buffer) {
    if (!self || !file_path || !buffer_size)
        return EFI_INVALID_PARAMETER;
    if (boot_policy)
        return EFI_UNSUPPORTED;

    const iovec data = reinterpret_cast<initrd_loader *>(self)->data;
    if (!iovec_is_set(data))
        return EFI_NOT_FOUND;

    const bool fits = buffer && *buffer_size >= data.iov_len;
    *buffer_size = data.iov_len;
    if (!fits)
        return EFI_BUFFER_TOO_SMALL;

    copy_memory(buffer, data.iov_base, data.iov_len);
    return EFI_SUCCESS;
}

} // namespace

EFI_STATUS register_initrd_loader(iovec initrd, EFI_HANDLE *handle) {
    if (!iovec_is_set(initrd))
        return EFI_SUCCESS;

    EFI_HANDLE other = nullptr;
    if (locate_device_path<EFI_LOAD_FILE2_PROTOCOL>(&INITRD_MEDIA_PATH.vendor.Header, &other) != EFI_NOT_FOUND)
        return EFI_ALREADY_STARTED;

    pool_ptr<initrd_loader> loader = xmalloc_copy(initrd_loader{{initrd_loader_load_file}, initrd});
    const EFI_STATUS err =
        BS->InstallMultipleProtocolInterfaces(handle, &EFI_DEVICE_PATH_PROTOCOL::guid, &INITRD_MEDIA_PATH,
                                              &EFI_LOAD_FILE2_PROTOCOL::guid, loader.get(), nullptr);
    if (err == EFI_SUCCESS)
        loader.release();
    return err;
}

void unregister_initrd_loader(EFI_HANDLE handle) {
    EFI_LOAD_FILE2_PROTOCOL *loader = nullptr;
    if (!handle || handle_protocol(handle, &loader) != EFI_SUCCESS)
        return;

    if (BS->UninstallMultipleProtocolInterfaces(handle, &EFI_DEVICE_PATH_PROTOCOL::guid, &INITRD_MEDIA_PATH,
                                                &EFI_LOAD_FILE2_PROTOCOL::guid, loader, nullptr) == EFI_SUCCESS)
        free_pool(loader);
}

} // namespace corvane
