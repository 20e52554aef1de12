#include "boot/device-path-util.h"

#include "boot/efi-format.h"
#include "boot/efi/device-path-to-text.h"
#include "boot/util.h"

namespace corvane {

namespace {

constexpr size_t HEADER_SIZE = sizeof(EFI_DEVICE_PATH_PROTOCOL);

iovec node_data(const EFI_DEVICE_PATH_PROTOCOL *node) {
    return {node + 1, node->Length - HEADER_SIZE};
}

// A copy, because the node may lie at an odd address.
string16 node_path_name(const EFI_DEVICE_PATH_PROTOCOL *node) {
    const iovec data = node_data(node);
    const size_t n_units = data.iov_len / sizeof(char16_t);

    string16 name = xmalloc_array<char16_t>(n_units + 1);
    copy_memory(name.get(), data.iov_base, n_units * sizeof(char16_t));
    name[n_units] = 0;
    return name;
}

string16 node_data_as_hex(const EFI_DEVICE_PATH_PROTOCOL *node) {
    const iovec data = node_data(node);
    const auto *bytes = static_cast<const uint8_t *>(data.iov_base);

    string16 hex = xmalloc_array<char16_t>(2 * data.iov_len + 1);
    for (size_t i = 0; i < data.iov_len; i++) {
        hex[2 * i] = static_cast<char16_t>(LOWER_HEX_DIGITS[bytes[i] >> 4]);
        hex[2 * i + 1] = static_cast<char16_t>(LOWER_HEX_DIGITS[bytes[i] & 0xf]);
    }
    hex[2 * data.iov_len] = 0;
    return hex;
}

// `text` is null before the first node.
string16 append_node_text(const char16_t *text, const EFI_DEVICE_PATH_PROTOCOL *node) {
    const char16_t *previous = text ? text : u"";

    if (device_path_node_is(node, END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE))
        return format_string16_new("%ls%s,", previous, text ? "\\" : "");
    if (device_path_node_is(node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP))
        return format_string16_new("%ls%s%ls", previous, text ? "\\" : "", node_path_name(node).get());
    return format_string16_new("%ls%sPath(%u,%u%s%ls)", previous, text ? "/" : "", node->Type, node->SubType,
                               node->Length > HEADER_SIZE ? "," : "", node_data_as_hex(node).get());
}

// A path without nodes stands in where there is no device, or the device has no path.
const EFI_DEVICE_PATH_PROTOCOL *path_of_device(EFI_HANDLE device) {
    const EFI_DEVICE_PATH_PROTOCOL *dp = nullptr;
    if (!device || handle_protocol(device, &dp) != EFI_SUCCESS)
        return &END_ENTIRE_NODE;

    ASSERT(dp);
    return dp;
}

} // namespace

bool device_path_is_end(const EFI_DEVICE_PATH_PROTOCOL *dp) {
    ASSERT(dp);
    return device_path_node_is(dp, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE);
}

const EFI_DEVICE_PATH_PROTOCOL *device_path_find_end(const EFI_DEVICE_PATH_PROTOCOL *dp) {
    ASSERT(dp);

    while (!device_path_is_end(dp))
        dp = device_path_next_node(dp);
    return dp;
}

device_path device_path_replace_node(const EFI_DEVICE_PATH_PROTOCOL *path, const EFI_DEVICE_PATH_PROTOCOL *node,
                                     const EFI_DEVICE_PATH_PROTOCOL *new_node) {
    ASSERT(path);

    const size_t len = address_of(node) - address_of(path);
    const size_t new_len = new_node ? new_node->Length : 0;

    device_path result = xmalloc_record<EFI_DEVICE_PATH_PROTOCOL>(len + new_len + HEADER_SIZE);
    uint8_t *p = append_memory(result.get(), path, len);
    p = append_memory(p, new_node, new_len);
    append_memory(p, &END_ENTIRE_NODE, HEADER_SIZE);
    return result;
}

EFI_STATUS make_file_device_path(EFI_HANDLE device, const char16_t *file, device_path *ret_dp) {
    ASSERT(file);

    const EFI_DEVICE_PATH_PROTOCOL *dp = nullptr;
    const EFI_STATUS err = handle_protocol(device, &dp);
    if (err != EFI_SUCCESS)
        return err;

    const size_t dp_size = address_of(device_path_find_end(dp)) - address_of(dp);
    const size_t file_size = string16_size(file);
    if (HEADER_SIZE + file_size > UINT16_MAX)
        return EFI_INVALID_PARAMETER;

    const EFI_DEVICE_PATH_PROTOCOL file_header{MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
                                               static_cast<uint16_t>(HEADER_SIZE + file_size)};

    *ret_dp = xmalloc_record<EFI_DEVICE_PATH_PROTOCOL>(dp_size + file_size + 2 * HEADER_SIZE);
    uint8_t *p = append_memory(ret_dp->get(), dp, dp_size);
    p = append_memory(p, &file_header, HEADER_SIZE);
    p = append_memory(p, file, file_size);
    append_memory(p, &END_ENTIRE_NODE, HEADER_SIZE);
    return EFI_SUCCESS;
}

EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH_PROTOCOL *dp, string16 *ret) {
    ASSERT(dp);

    string16 text;
    EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *to_text = nullptr;
    if (locate_protocol(&to_text) == EFI_SUCCESS) {
        text.reset(to_text->ConvertDevicePathToText(dp, /*DisplayOnly=*/false, /*AllowShortcuts=*/false));
        if (!text)
            return EFI_OUT_OF_RESOURCES;
    } else {
        for (const auto *node = dp; !device_path_is_end(node); node = device_path_next_node(node))
            text = append_node_text(text.get(), node);
    }

    *ret = move(text);
    return EFI_SUCCESS;
}

string16 device_partition_uuid_str(EFI_HANDLE device) {
    for (const auto *node = path_of_device(device); !device_path_is_end(node); node = device_path_next_node(node)) {
        if (!device_path_node_is(node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP))
            continue;

        const auto *partition = reinterpret_cast<const HARDDRIVE_DEVICE_PATH *>(node);
        if (partition->SignatureType != SIGNATURE_TYPE_GUID)
            continue;

        const EFI_GUID id = partition->Signature;
        return format_string16_new("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", id.Data1, id.Data2, id.Data3,
                                   id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5],
                                   id.Data4[6], id.Data4[7]);
    }
    return {};
}

string16 device_url_str(EFI_HANDLE device) {
    for (const auto *node = path_of_device(device); !device_path_is_end(node); node = device_path_next_node(node))
        if (device_path_node_is(node, MESSAGING_DEVICE_PATH, MSG_URI_DP)) {
            const iovec uri = node_data(node);
            return xstrn8_to_16(static_cast<const char *>(uri.iov_base), uri.iov_len);
        }
    return {};
}

} // namespace corvane
