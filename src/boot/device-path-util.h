// Device paths. They come from the firmware or are built here, and are taken to be well formed.
#pragma once

#include "boot/efi/device-path.h"
#include "boot/pool-ptr.h"

namespace corvane {

using device_path = pool_ptr<EFI_DEVICE_PATH_PROTOCOL>;

inline bool device_path_node_is(const EFI_DEVICE_PATH_PROTOCOL *node, uint8_t type, uint8_t subtype) {
    return node->Type == type && node->SubType == subtype;
}

inline const EFI_DEVICE_PATH_PROTOCOL *device_path_next_node(const EFI_DEVICE_PATH_PROTOCOL *node) {
    return pointer_to<const EFI_DEVICE_PATH_PROTOCOL>(address_of(node) + node->Length);
}

// Only the End-Entire node ends a path; the end of an instance is a node like any other.
bool device_path_is_end(const EFI_DEVICE_PATH_PROTOCOL *dp);
const EFI_DEVICE_PATH_PROTOCOL *device_path_find_end(const EFI_DEVICE_PATH_PROTOCOL *dp);

// The nodes of `path` that precede `node`, then `new_node` unless it is null, then the end.
device_path device_path_replace_node(const EFI_DEVICE_PATH_PROTOCOL *path, const EFI_DEVICE_PATH_PROTOCOL *node,
                                     const EFI_DEVICE_PATH_PROTOCOL *new_node);

// The path of a file on the volume of `device`. EFI_INVALID_PARAMETER if `file` is too long for one node.
EFI_STATUS make_file_device_path(EFI_HANDLE device, const char16_t *file, device_path *ret_dp);

// The firmware's text form where it has one, else the stub's own, in which a path without nodes gives null.
EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH_PROTOCOL *dp, string16 *ret);

// The GUID of the device's GPT partition, and the device's URL. Null where there is none, or no device.
string16 device_partition_uuid_str(EFI_HANDLE device);
string16 device_url_str(EFI_HANDLE device);

} // namespace corvane
