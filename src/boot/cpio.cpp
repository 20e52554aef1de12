#include "boot/cpio.h"

#include "boot/drop-in.h"
#include "boot/efi-log.h"
#include "boot/measure.h"
#include "boot/util.h"

namespace corvane {

namespace {

constexpr char PACK_CPIO[] = "pack_cpio";

constexpr size_t HEADER_SIZE = 110;
constexpr uint32_t MODE_DIRECTORY = 0040000;
constexpr uint32_t MODE_REGULAR_FILE = 0100000;
constexpr uint32_t PARENT_DIR_MODE = 0555;

// The upper-case B is unlike the digits of other records, but stored measurements include it.
// clang-format off
constexpr char TRAILER[] = "070701"
                           "00000000" "00000000" "00000000" "00000000" "00000001" "00000000" "00000000"
                           "00000000" "00000000" "00000000" "00000000" "0000000B" "00000000"
                           "TRAILER!!!\0\0\0";
// clang-format on
static_assert(sizeof(TRAILER) == 124);

struct cpio_archive {
    pool_ptr<uint8_t> cpio_buffer;
    size_t cpio_buffer_size = 0; // always a multiple of 4
    uint32_t inode_counter = 1;
};

uint8_t *write_cpio_word(uint8_t *p, uint32_t value) {
    ASSERT(p);

    for (int shift = 28; shift >= 0; shift -= 4)
        *p++ = static_cast<uint8_t>(LOWER_HEX_DIGITS[value >> shift & 0xf]);
    return p;
}

uint8_t *write_header(uint8_t *p, uint32_t inode, uint32_t mode, uint32_t file_size, uint32_t name_size) {
    // ino, mode, uid, gid, nlink, mtime, filesize, devmajor, devminor, rdevmajor, rdevminor, namesize, check
    const uint32_t fields[] = {inode, mode, 0, 0, 1, 0, file_size, 0, 0, 0, 0, name_size, 0};

    p = append_memory(p, "070701", 6);
    for (const uint32_t field : fields)
        p = write_cpio_word(p, field);
    return p;
}

uint8_t *mangle_filename(uint8_t *p, const char16_t *f) {
    for (; *f != 0; f++) {
        ASSERT_AS(*f <= 0x7f, "*f <= 0x7fu");
        *p++ = static_cast<uint8_t>(*f);
    }
    return p;
}

uint8_t *pad4(uint8_t *p, const uint8_t *start) {
    ASSERT(p);
    ASSERT(start);
    ASSERT(p >= start);

    while ((p - start) % 4 != 0)
        *p++ = 0;
    return p;
}

// Makes the archive `length` bytes longer, and returns where they begin.
uint8_t *grow_archive(cpio_archive *archive, size_t length) {
    const size_t old_size = archive->cpio_buffer_size;
    archive->cpio_buffer_size += length;
    xrealloc_array(&archive->cpio_buffer, old_size, archive->cpio_buffer_size);
    return &archive->cpio_buffer[old_size];
}

// The record is named `path`, followed by "/" and `fname` unless that is null. A refusal changes nothing.
EFI_STATUS append_record(cpio_archive *archive, const char *path, const char16_t *fname, uint32_t mode,
                         iovec contents) {
    if (contents.iov_len > UINT32_MAX)
        return EFI_LOAD_ERROR;

    const size_t path_length = string_length(path);
    const size_t name_size = path_length + (fname ? 1 + string_length(fname) : 0) + 1;
    if (archive->inode_counter == UINT32_MAX || name_size > UINT32_MAX)
        return EFI_OUT_OF_RESOURCES;

    const size_t length = round_up(HEADER_SIZE + name_size, 4) + round_up(contents.iov_len, 4);
    if (length > SIZE_MAX - archive->cpio_buffer_size)
        return EFI_OUT_OF_RESOURCES;

    uint8_t *p = grow_archive(archive, length);
    const uint8_t *start = archive->cpio_buffer.get();

    p = write_header(p, archive->inode_counter++, mode, static_cast<uint32_t>(contents.iov_len),
                     static_cast<uint32_t>(name_size));
    p = append_memory(p, path, path_length);
    if (fname) {
        *p++ = '/';
        p = mangle_filename(p, fname);
    }
    *p++ = 0;
    p = pad4(p, start);
    p = append_memory(p, contents.iov_base, contents.iov_len);
    p = pad4(p, start);

    ASSERT_AS(p == start + archive->cpio_buffer_size, "a == (char *) *cpio_buffer + *cpio_buffer_size + l");
    return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_one(const char16_t *fname, const void *contents, size_t contents_size,
                         const char *target_dir_prefix, uint32_t access_mode, cpio_archive *archive) {
    ASSERT(fname);
    ASSERT(contents || contents_size == 0);

    return append_record(archive, target_dir_prefix, fname, access_mode | MODE_REGULAR_FILE, {contents, contents_size});
}

EFI_STATUS pack_cpio_dir(const char *path, uint32_t mode, cpio_archive *archive) {
    return append_record(archive, path, nullptr, mode | MODE_DIRECTORY, {});
}

// The kernel does not create missing directories, so every parent gets a record of its own.
EFI_STATUS pack_cpio_prefix(const char *path, uint32_t dir_mode, cpio_archive *archive) {
    for (size_t i = 0; path[i] != 0; i++) {
        const bool ends_segment = path[i] == '/' && i > 0 && path[i - 1] != '/';
        if (ends_segment && pack_cpio_dir(duplicate_string8_n(path, i).get(), PARENT_DIR_MODE, archive) != EFI_SUCCESS)
            return EFI_OUT_OF_RESOURCES;
    }
    return pack_cpio_dir(path, dir_mode, archive);
}

void pack_cpio_trailer(cpio_archive *archive) {
    copy_memory(grow_archive(archive, sizeof(TRAILER)), TRAILER, sizeof(TRAILER));
}

// Leaves `ret` null where the directory simply does not exist.
EFI_STATUS open_source_directory(EFI_FILE_PROTOCOL *root, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                 const char16_t *dropin_dir, file_handle *ret) {
    string16 own_dir;
    if (!dropin_dir) {
        own_dir = extra_dir_path(loaded_image->FilePath);
        if (!own_dir)
            return EFI_SUCCESS;
        dropin_dir = own_dir.get();
    }

    const EFI_STATUS err = open_directory(root, dropin_dir, ret);
    if (err != EFI_SUCCESS && err != EFI_NOT_FOUND)
        return log_error_as(PACK_CPIO, err, "Failed to open extra directory of loaded image: %m");
    return EFI_SUCCESS;
}

// Leaves the archive empty if no name matches.
EFI_STATUS pack_directory(EFI_FILE_PROTOCOL *dir, const sidecar_source &source, cpio_archive *archive) {
    name_list names;
    EFI_STATUS err = list_files(dir, source.match_suffix, source.exclude_suffix, &names);
    if (err != EFI_SUCCESS)
        return log_error_as(PACK_CPIO, err, "Failed to read extra directory of loaded image: %m");
    if (names.n_items == 0)
        return EFI_SUCCESS;

    if (pack_cpio_prefix(source.target_dir_prefix, source.dir_mode, archive) != EFI_SUCCESS)
        return log_error_as(PACK_CPIO, EFI_OUT_OF_RESOURCES, "Failed to pack cpio prefix: %m");

    for (const char16_t *name : names) {
        pool_ptr<uint8_t> contents;
        size_t size = 0;
        err = file_read(dir, name, &contents, &size);
        if (err != EFI_SUCCESS) {
            log_as(PACK_CPIO, LOG_WARNING, err, "Failed to read %ls, ignoring: %m", name);
            continue;
        }

        err = pack_cpio_one(name, contents.get(), size, source.target_dir_prefix, source.access_mode, archive);
        if (err != EFI_SUCCESS)
            return log_error_as(PACK_CPIO, err, "Failed to pack cpio file %ls: %m", name);
    }

    pack_cpio_trailer(archive);
    return EFI_SUCCESS;
}

// Leaves the archive empty if there is no volume, no directory or no file.
EFI_STATUS pack_source(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const sidecar_source &source,
                       cpio_archive *archive) {
    file_handle root;
    EFI_STATUS err = open_boot_volume(loaded_image, &root);
    if (err != EFI_SUCCESS)
        return log_error_as(PACK_CPIO, err, "Unable to open root directory: %m");
    if (!root)
        return EFI_SUCCESS;

    file_handle dir;
    err = open_source_directory(root.get(), loaded_image, source.dropin_dir, &dir);
    if (err != EFI_SUCCESS || !dir)
        return err;

    return pack_directory(dir.get(), source, archive);
}

} // namespace

EFI_STATUS pack_cpio(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const sidecar_source &source, iovec *ret_buffer,
                     bool *ret_measured) {
    ASSERT(loaded_image);

    cpio_archive archive;
    EFI_STATUS err = pack_source(loaded_image, source, &archive);
    if (err != EFI_SUCCESS)
        return err;

    bool measured = false;
    if (archive.cpio_buffer) {
        const iovec bytes{archive.cpio_buffer.get(), archive.cpio_buffer_size};
        err = tpm_log_ipl_event(source.tpm_pcr, bytes, source.tpm_description, &measured);
        if (err != EFI_SUCCESS)
            log_error(err, "Unable to add cpio TPM measurement for PCR %u (%ls), ignoring: %m", source.tpm_pcr,
                      source.tpm_description);
        if (extend_failed(err))
            return err;
    }

    *ret_buffer = {archive.cpio_buffer.release(), archive.cpio_buffer_size};
    *ret_measured = measured;
    return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_literal(const void *data, size_t data_size, const char *target_dir_prefix,
                             const char16_t *target_filename, uint32_t dir_mode, uint32_t access_mode,
                             iovec *ret_buffer) {
    ASSERT(data || data_size == 0);
    ASSERT(target_filename);

    cpio_archive archive;
    if (pack_cpio_prefix(target_dir_prefix, dir_mode, &archive) != EFI_SUCCESS)
        return log_error(EFI_OUT_OF_RESOURCES, "Failed to pack cpio prefix: %m");

    const EFI_STATUS err = pack_cpio_one(target_filename, data, data_size, target_dir_prefix, access_mode, &archive);
    if (err != EFI_SUCCESS)
        return log_error(err, "Failed to pack cpio file %ls: %m", target_filename);

    pack_cpio_trailer(&archive);
    *ret_buffer = {archive.cpio_buffer.release(), archive.cpio_buffer_size};
    return EFI_SUCCESS;
}

} // namespace corvane
