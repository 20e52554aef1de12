#include "boot/drop-in.h"

#include "boot/device-path-util.h"
#include "boot/efi-format.h"
#include "boot/util.h"

namespace corvane {

namespace {

constexpr size_t MAX_NAME_LENGTH = 255;

// Every run of separators becomes one backslash.
void convert_efi_path(char16_t *path) {
    ASSERT(path);

    size_t length = 0;
    for (const char16_t *p = path; *p != 0; p++) {
        const char16_t unit = *p == u'/' ? u'\\' : *p;
        if (unit != u'\\' || length == 0 || path[length - 1] != u'\\')
            path[length++] = unit;
    }
    path[length] = 0;
}

// A boot loader counts attempts in the file's name, as in "a+3-1.efi". The drop-in directory is not renamed along.
void remove_boot_counter(char16_t *path) {
    char16_t *plus = path;
    while (*plus != 0 && *plus != u'+')
        plus++;
    if (*plus == 0)
        return;

    uint64_t unused = 0;
    const char16_t *rest = parse_number16(plus + 1, &unused);
    if (rest && *rest == u'-')
        rest = parse_number16(rest + 1, &unused);
    if (rest && (*rest == u'.' || *rest == 0))
        copy_memory(plus, rest, string16_size(rest));
}

// No file system allows a separator in a name, but a crafted volume can hold one, and the name becomes part of a path.
bool is_plain_name(const char16_t *name) {
    for (size_t i = 0; name[i] != 0; i++)
        if (i == MAX_NAME_LENGTH || name[i] > 0x7f || name[i] == u'/' || name[i] == u'\\')
            return false;
    return name[0] != u'.';
}

bool is_wanted(const directory_scan *scan, const EFI_FILE_INFO *entry) {
    return !(entry->Attribute & EFI_FILE_DIRECTORY) && is_plain_name(entry->FileName) &&
           endswith_no_case_internal(entry->FileName, scan->match_suffix) &&
           !(scan->exclude_suffix && endswith_no_case_internal(entry->FileName, scan->exclude_suffix));
}

} // namespace

EFI_STATUS open_boot_volume(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, file_handle *ret) {
    if (!loaded_image->DeviceHandle)
        return EFI_SUCCESS;

    const EFI_STATUS err = open_root_volume(loaded_image->DeviceHandle, ret);
    return err == EFI_UNSUPPORTED ? EFI_SUCCESS : err;
}

string16 extra_dir_path(const EFI_DEVICE_PATH_PROTOCOL *file_path) {
    if (!file_path)
        return {};

    for (const auto *node = file_path; !device_path_is_end(node); node = device_path_next_node(node))
        if (!device_path_node_is(node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP))
            return {};

    string16 path;
    if (device_path_to_str(file_path, &path) != EFI_SUCCESS || !path)
        return {};

    convert_efi_path(path.get());
    remove_boot_counter(path.get());
    return format_string16_new("%ls.extra.d", path.get());
}

const char16_t *scan_next_name(directory_scan *scan) {
    do {
        scan->status = readdir(scan->dir, &scan->entry, &scan->capacity);
        if (scan->status != EFI_SUCCESS || !scan->entry)
            return nullptr;
    } while (!is_wanted(scan, scan->entry.get()));

    return scan->entry->FileName;
}

name_list::~name_list() {
    for (const char16_t *name : *this)
        free_pool(name);
}

bool name_list::append(const char16_t *name) {
    constexpr size_t GROWTH = 16;

    if (n_items + 2 > n_allocated) {
        if (n_items > SIZE_MAX / sizeof(name) - GROWTH)
            return false;
        xrealloc_array(&items, n_allocated, n_items + GROWTH);
        n_allocated = n_items + GROWTH;
    }

    items[n_items++] = duplicate_string16_n(name, SIZE_MAX).release();
    items[n_items] = nullptr;
    return true;
}

void name_list::sort() {
    sort_pointer_array(items.get(), n_items, compare_string16);
}

} // namespace corvane
