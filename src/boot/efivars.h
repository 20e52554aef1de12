#pragma once

#include "boot/pool-ptr.h"

namespace corvane {

// The vendor of the variables through which boot loader, stub and operating system tell each other what they did.
constexpr EFI_GUID BOOT_LOADER_INTERFACE_GUID = "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f"_guid;

// Visible to the operating system, and gone at the next reset.
constexpr uint32_t VOLATILE_VARIABLE_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Writes a volatile variable, NUL included. A null value deletes it.
EFI_STATUS set_efivar_string16(const EFI_GUID &vendor, const char16_t *name, const char16_t *value);

// Reads a variable of any size. Either output may be null. An empty variable succeeds without writing them.
EFI_STATUS get_efivar_raw(const EFI_GUID &vendor, const char16_t *name, pool_ptr<uint8_t> *ret_data, size_t *ret_size);

} // namespace corvane
