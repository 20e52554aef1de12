#include "boot/efivars.h"

#include "boot/util.h"

namespace corvane {

EFI_STATUS set_efivar_string16(const EFI_GUID &vendor, const char16_t *name, const char16_t *value) {
    return RT->SetVariable(name, &vendor, VOLATILE_VARIABLE_ATTRIBUTES, value ? string16_size(value) : 0, value);
}

EFI_STATUS get_efivar_raw(const EFI_GUID &vendor, const char16_t *name, pool_ptr<uint8_t> *ret_data, size_t *ret_size) {
    size_t size = 0;
    EFI_STATUS err = RT->GetVariable(name, &vendor, nullptr, &size, nullptr);
    if (err != EFI_BUFFER_TOO_SMALL)
        return err;

    const size_t capacity = size;
    pool_ptr<uint8_t> data = xmalloc_array<uint8_t>(capacity);
    err = RT->GetVariable(name, &vendor, nullptr, &size, data.get());
    if (err != EFI_SUCCESS) {
        fill_memory(data.get(), 0, capacity); // the system token is read this way, and part of it may have arrived
        return err;
    }

    if (ret_data)
        *ret_data = move(data);
    if (ret_size)
        *ret_size = size;
    return EFI_SUCCESS;
}

} // namespace corvane
