// The boot disk and its two volumes.
#include "fake/machine.h"

#include <utility>

namespace corvane::fake {

namespace {

const bytes DISK_NODES = path_node(1, 1, "\2\3");
const bytes BOOT_PARTITION_ID = from_hex("00112233445566778899aabbccddeeff");
const bytes ESP_ID = "the ESP's own ID";

machine::open_file &opened(EFI_FILE_PROTOCOL *self) {
    for (machine::open_file &f : machine::current().open_files)
        if (&f == self)
            return f;
    misuse("using a file that is not open");
}

EFI_STATUS describe(const file &node, size_t *size, void *buffer) {
    const bytes name = bytes_at(node.name.c_str(), 2 * (node.name.size() + 1));
    const bytes info = le<uint64_t>(80 + name.size()) + le(node.claimed_size.value_or(node.contents.size())) +
                       bytes(56, 0) + le<uint64_t>(node.is_directory ? 0x10 : 0x20) + name;
    if (std::exchange(*size, info.size()) < info.size())
        return EFI_BUFFER_TOO_SMALL;
    info.copy(static_cast<char *>(buffer), info.size());
    return EFI_SUCCESS;
}

EFI_FILE_PROTOCOL *open(volume *on, file *node, bool writable);

EFIAPI EFI_STATUS file_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **ret, const char16_t *path, uint64_t mode,
                            uint64_t) {
    FIRMWARE_CALL("Open", narrow(path));
    file *node = opened(self).node->find(path);
    if (!node)
        return EFI_NOT_FOUND;
    *ret = open(opened(self).on, node, mode & EFI_FILE_MODE_WRITE);
    return EFI_SUCCESS;
}

// Cannot fail, by the UEFI rules.
EFIAPI EFI_STATUS file_close(EFI_FILE_PROTOCOL *self) {
    machine::current().open_files.remove_if([closed = &opened(self)](const auto &f) { return &f == closed; });
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS file_read(EFI_FILE_PROTOCOL *self, size_t *size, void *buffer) {
    machine::open_file &f = opened(self);
    FIRMWARE_CALL("Read", narrow(f.node->name));

    if (!f.node->is_directory) {
        *size = f.node->contents.copy(static_cast<char *>(buffer), std::min(*size, f.on->max_transfer), f.position);
        f.position += *size;
        return EFI_SUCCESS;
    }
    if (f.position == f.node->children.size()) {
        *size = 0;
        return EFI_SUCCESS;
    }
    const EFI_STATUS status = describe(*std::next(f.node->children.begin(), f.position), size, buffer);
    f.position += status == EFI_SUCCESS;
    return status;
}

EFIAPI EFI_STATUS file_write(EFI_FILE_PROTOCOL *self, size_t *size, const void *buffer) {
    FIRMWARE_CALL("Write");
    machine::open_file &f = opened(self);
    if (!f.writable)
        return EFI_ACCESS_DENIED;

    *size = std::min(*size, f.on->max_write);
    f.on->journal.push_back("write " + std::to_string(*size) + " at " + std::to_string(f.position));
    f.node->contents.replace(f.position, *size, bytes_at(buffer, *size));
    f.position += *size;
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS file_set_position(EFI_FILE_PROTOCOL *self, uint64_t position) {
    FIRMWARE_CALL("SetPosition");
    opened(self).position = position;
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS file_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *kind, size_t *size, void *buffer) {
    FIRMWARE_CALL("GetInfo");
    return *kind == FILE_INFO ? describe(*opened(self).node, size, buffer) : EFI_UNSUPPORTED;
}

EFIAPI EFI_STATUS file_flush(EFI_FILE_PROTOCOL *self) {
    FIRMWARE_CALL("Flush");
    opened(self).on->journal.push_back("flush");
    return EFI_SUCCESS;
}

EFI_FILE_PROTOCOL *open(volume *on, file *node, bool writable) {
    const EFI_FILE_PROTOCOL members{.Open = file_open,
                                    .Close = file_close,
                                    .Read = file_read,
                                    .Write = file_write,
                                    .SetPosition = file_set_position,
                                    .GetInfo = file_get_info,
                                    .Flush = file_flush};
    return &machine::current().open_files.emplace_back(machine::open_file{members, on, node, writable, 0});
}

EFIAPI EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **ret) {
    FIRMWARE_CALL("OpenVolume");
    auto *on = static_cast<volume *>(self);
    *ret = open(on, &on->root, false);
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS read_blocks(EFI_BLOCK_IO_PROTOCOL *self, uint32_t media_id, EFI_LBA lba, size_t size, void *buffer) {
    FIRMWARE_CALL("ReadBlocks");
    auto &d = *static_cast<disk *>(self);
    d.reads.push_back(lba);

    if (size % d.media.BlockSize != 0)
        return EFI_BAD_BUFFER_SIZE;
    if (media_id != d.media.MediaId || lba > d.media.LastBlock ||
        address_of(buffer) % std::max(d.media.IoAlign, 1U) != 0)
        return EFI_INVALID_PARAMETER;
    if (d.unreadable.contains(lba))
        return EFI_DEVICE_ERROR;

    d.extents[lba].copy(static_cast<char *>(memset(buffer, 0, size)), size);
    return EFI_SUCCESS;
}

} // namespace

// A whole name is tried first, so that a crafted entry with a separator in it can be opened.
file *file::find(const std::u16string &path) {
    for (file &child : children)
        if (child.name == path)
            return &child;

    const size_t separator = path.find(u'\\');
    if (separator == std::u16string::npos)
        return nullptr;
    file *first = separator == 0 ? this : find(path.substr(0, separator));
    return first ? first->find(path.substr(separator + 1)) : nullptr;
}

file &file::add(const std::string &path, const bytes &data) {
    const size_t separator = path.find('/');
    const std::u16string first = widen(path.substr(0, separator));
    file *child = find(first);
    if (!child)
        child = &children.emplace_back(file{first, separator != std::string::npos});
    if (separator != std::string::npos)
        return child->add(path.substr(separator + 1), data);

    child->contents = data;
    return *child;
}

bytes machine::gpt_entries() {
    const bytes esp_type = guid("c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
    return gpt_entry(guid("ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"), BOOT_PARTITION_ID, 100, 199) +
           gpt_entry(esp_type, ESP_ID, 200, 299) + gpt_entry(esp_type, "a later ESP's ID", 300, 399) +
           bytes(6 * 128, 0);
}

void machine::set_up_storage() {
    boot_disk = &install(disk{{.ReadBlocks = read_blocks}}, add_device(DISK_NODES));
    boot_disk->Media = &boot_disk->media;
    boot_disk->extents = {{1, gpt_header(1, 999, 2, gpt_entries())},
                          {2, gpt_entries()},
                          {999, gpt_header(999, 1, 990, gpt_entries())},
                          {990, gpt_entries()}};

    boot_device = add_device(DISK_NODES + partition_node(1, 100, 100, BOOT_PARTITION_ID));
    boot_volume = &install(volume{{.OpenVolume = open_volume}}, boot_device);
    install(EFI_BLOCK_IO_PROTOCOL{}, boot_device);

    EFI_HANDLE esp_device = add_device(DISK_NODES + partition_node(2, 200, 100, ESP_ID));
    esp = &install(volume{{.OpenVolume = open_volume}}, esp_device);
    on_connect = [this, esp_device] { install(EFI_BLOCK_IO_PROTOCOL{}, esp_device); };

    boot_services.ConnectController = [](EFI_HANDLE, EFI_HANDLE *, const EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) EFIAPI {
        FIRMWARE_CALL("ConnectController");
        m.on_connect();
        return EFI_SUCCESS;
    };
    boot_services.CalculateCrc32 = [](const void *data, size_t size, uint32_t *ret) EFIAPI {
        FIRMWARE_CALL("CalculateCrc32");
        *ret = crc(bytes_at(data, size));
        return EFI_SUCCESS;
    };
}

} // namespace corvane::fake
