#include "boot/util-file.h"

#include "boot/util.h"

namespace corvane {

namespace {

constexpr size_t INITIAL_INFO_SIZE = offsetof(EFI_FILE_INFO, FileName) + 256 * sizeof(char16_t);
constexpr size_t MAX_CHUNK_SIZE = size_t{1} << 20;
constexpr uint64_t MAX_FILE_SIZE = uint64_t{16} << 30;

// `*size` is the number of bytes wanted, and afterwards the number that the file had.
EFI_STATUS chunked_read(EFI_FILE_PROTOCOL *handle, uint8_t *buffer, size_t *size) {
    size_t remaining = *size;
    while (remaining > 0) {
        size_t chunk = min(remaining, MAX_CHUNK_SIZE);
        const EFI_STATUS err = handle->Read(handle, &chunk, buffer);
        if (err != EFI_SUCCESS)
            return err;
        if (chunk == 0)
            break;

        ASSERT(chunk <= remaining);
        buffer += chunk;
        remaining -= chunk;
    }

    *size -= remaining;
    return EFI_SUCCESS;
}

EFI_STATUS file_handle_read(EFI_FILE_PROTOCOL *handle, pool_ptr<uint8_t> *ret, size_t *ret_size) {
    ASSERT(handle);

    pool_ptr<EFI_FILE_INFO> info;
    EFI_STATUS err = get_file_info(handle, &info);
    if (err != EFI_SUCCESS)
        return err;

    size_t size = info->FileSize;
    info.reset();
    if (size > MAX_FILE_SIZE)
        return EFI_BAD_BUFFER_SIZE;

    const size_t n_zeros = size % 2 + sizeof(char16_t);
    pool_ptr<uint8_t> contents = xmalloc_array<uint8_t>(size + n_zeros);
    err = chunked_read(handle, contents.get(), &size);
    if (err != EFI_SUCCESS)
        return err;
    fill_memory(&contents[size], 0, n_zeros);

    *ret = move(contents);
    *ret_size = size;
    return EFI_SUCCESS;
}

} // namespace

void close_file(EFI_FILE_PROTOCOL *file) {
    if (file)
        file->Close(file);
}

EFI_STATUS open_root_volume(EFI_HANDLE device, file_handle *ret) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
    EFI_STATUS err = handle_protocol(device, &volume);
    if (err != EFI_SUCCESS)
        return err;

    EFI_FILE_PROTOCOL *root = nullptr;
    err = volume->OpenVolume(volume, &root);
    if (err == EFI_SUCCESS)
        ret->reset(root);
    return err;
}

EFI_STATUS open_file(EFI_FILE_PROTOCOL *dir, const char16_t *path, uint64_t mode, file_handle *ret) {
    EFI_FILE_PROTOCOL *file = nullptr;
    const EFI_STATUS err = dir->Open(dir, &file, path, mode, 0);
    if (err == EFI_SUCCESS)
        ret->reset(file);
    return err;
}

EFI_STATUS open_directory(EFI_FILE_PROTOCOL *root, const char16_t *path, file_handle *ret) {
    ASSERT(root);

    file_handle dir;
    EFI_STATUS err = open_file(root, path, EFI_FILE_MODE_READ, &dir);
    if (err != EFI_SUCCESS)
        return err;

    pool_ptr<EFI_FILE_INFO> info;
    err = get_file_info(dir.get(), &info);
    if (err != EFI_SUCCESS)
        return err;
    if (!(info->Attribute & EFI_FILE_DIRECTORY))
        return EFI_LOAD_ERROR;

    *ret = move(dir);
    return EFI_SUCCESS;
}

EFI_STATUS readdir(EFI_FILE_PROTOCOL *handle, pool_ptr<EFI_FILE_INFO> *buffer, size_t *capacity) {
    ASSERT(handle);

    if (!*buffer) {
        *buffer = xmalloc_record<EFI_FILE_INFO>(INITIAL_INFO_SIZE);
        *capacity = INITIAL_INFO_SIZE;
    }

    size_t size = *capacity;
    EFI_STATUS err = handle->Read(handle, &size, buffer->get());
    if (err == EFI_BUFFER_TOO_SMALL) {
        buffer->reset();
        *buffer = xmalloc_record<EFI_FILE_INFO>(size);
        *capacity = size;
        err = handle->Read(handle, &size, buffer->get());
    }

    if (err == EFI_SUCCESS && size == 0) {
        buffer->reset();
        *capacity = 0;
    }
    return err;
}

EFI_STATUS get_file_info(EFI_FILE_PROTOCOL *handle, pool_ptr<EFI_FILE_INFO> *ret) {
    ASSERT(handle);

    size_t size = INITIAL_INFO_SIZE;
    pool_ptr<EFI_FILE_INFO> info = xmalloc_record<EFI_FILE_INFO>(size);
    EFI_STATUS err = handle->GetInfo(handle, &EFI_FILE_INFO_ID, &size, info.get());
    if (err == EFI_BUFFER_TOO_SMALL) {
        info.reset();
        info = xmalloc_record<EFI_FILE_INFO>(size);
        err = handle->GetInfo(handle, &EFI_FILE_INFO_ID, &size, info.get());
    }

    if (err == EFI_SUCCESS)
        *ret = move(info);
    return err;
}

EFI_STATUS file_read(EFI_FILE_PROTOCOL *dir, const char16_t *name, pool_ptr<uint8_t> *ret, size_t *ret_size) {
    ASSERT(dir);
    ASSERT(name);

    file_handle file;
    const EFI_STATUS err = open_file(dir, name, EFI_FILE_MODE_READ, &file);
    if (err != EFI_SUCCESS)
        return err;
    return file_handle_read(file.get(), ret, ret_size);
}

} // namespace corvane
