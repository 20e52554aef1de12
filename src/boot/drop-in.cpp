#include "boot/drop-in.h"

#include "boot/device-path-util.h"
#include "boot/efi-format.h"
#include "boot/efi-log.h"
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

bool is_wanted(const EFI_FILE_INFO *entry, const char16_t *match_suffix, const char16_t *exclude_suffix) {
    return !(entry->Attribute & EFI_FILE_DIRECTORY) && is_plain_name(entry->FileName) &&
           endswith_no_case_internal(entry->FileName, match_suffix) &&
           !(exclude_suffix && endswith_no_case_internal(entry->FileName, exclude_suffix));
}

// False if the list cannot grow any more. It is kept null-terminated.
bool append_name(name_list *names, const char16_t *name) {
    constexpr size_t GROWTH = 16;

    if (names->n_items + 2 > names->n_allocated) {
        if (names->n_items > SIZE_MAX / sizeof(name) - GROWTH)
            return false;
        xrealloc_array(&names->items, names->n_allocated, names->n_items + GROWTH);
        names->n_allocated = names->n_items + GROWTH;
    }

    names->items[names->n_items++] = duplicate_string16_n(name, SIZE_MAX).release();
    names->items[names->n_items] = nullptr;
    return true;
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

name_list::~name_list() {
    for (const char16_t *name : *this)
        free_pool(name);
}

EFI_STATUS list_files(EFI_FILE_PROTOCOL *dir, const char16_t *match_suffix, const char16_t *exclude_suffix,
                      name_list *names) {
    pool_ptr<EFI_FILE_INFO> entry;
    size_t capacity = 0;
    for (;;) {
        const EFI_STATUS err = readdir(dir, &entry, &capacity);
        if (err != EFI_SUCCESS)
            return err;
        if (!entry)
            break;
        if (is_wanted(entry.get(), match_suffix, exclude_suffix) && !append_name(names, entry->FileName))
            return log_error(EFI_OUT_OF_RESOURCES, "Out of memory.");
    }

    sort_pointer_array(names->items.get(), names->n_items, compare_string16);
    return EFI_SUCCESS;
}

} // namespace corvane
