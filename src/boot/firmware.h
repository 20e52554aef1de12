// The firmware's tables, and look-ups that take the GUID from the protocol's type.
#pragma once

#include "boot/efi/system-table.h"

namespace corvane {

// Set once, by the entry point.
inline EFI_SYSTEM_TABLE *ST;
inline EFI_BOOT_SERVICES *BS;
inline EFI_RUNTIME_SERVICES *RT;

// Interfaces belong to the firmware and are not given back. `*ret` is written only on success.
template <typename Protocol>
EFI_STATUS locate_protocol(Protocol **ret) {
    void *interface = nullptr;
    const EFI_STATUS err = BS->LocateProtocol(&Protocol::guid, nullptr, &interface);
    if (err == EFI_SUCCESS)
        *ret = static_cast<Protocol *>(interface);
    return err;
}

template <typename Protocol>
EFI_STATUS handle_protocol(EFI_HANDLE handle, Protocol **ret) {
    void *interface = nullptr;
    const EFI_STATUS err = BS->HandleProtocol(handle, &Protocol::guid, &interface);
    if (err == EFI_SUCCESS)
        *ret = static_cast<Protocol *>(interface);
    return err;
}

template <typename Protocol>
bool protocol_present() {
    Protocol *unused = nullptr;
    return locate_protocol(&unused) == EFI_SUCCESS;
}

// Finds the handle with the protocol that lies farthest along `path`; `ret_rest` is what is left of the path.
template <typename Protocol>
EFI_STATUS locate_device_path(const EFI_DEVICE_PATH_PROTOCOL *path, EFI_HANDLE *ret,
                              const EFI_DEVICE_PATH_PROTOCOL **ret_rest = nullptr) {
    const EFI_STATUS err = BS->LocateDevicePath(&Protocol::guid, &path, ret);
    if (err == EFI_SUCCESS && ret_rest)
        *ret_rest = path;
    return err;
}

// The table of the first entry with this GUID, or null.
inline void *find_configuration_table(const EFI_GUID &guid) {
    for (size_t i = 0; i < ST->NumberOfTableEntries; i++)
        if (ST->ConfigurationTable[i].VendorGuid == guid)
            return ST->ConfigurationTable[i].VendorTable;
    return nullptr;
}

} // namespace corvane
