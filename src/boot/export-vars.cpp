#include "boot/export-vars.h"

#include "boot/device-path-util.h"
#include "boot/efi-format.h"
#include "boot/efivars.h"
#include "boot/measure.h"

namespace corvane {

namespace {

bool is_absent(const char16_t *name) {
    return get_efivar_raw(BOOT_LOADER_INTERFACE_GUID, name, nullptr, nullptr) != EFI_SUCCESS;
}

void export_if_absent(const char16_t *name, const char16_t *value) {
    if (is_absent(name))
        export_variable(name, value);
}

} // namespace

void export_variable(const char16_t *name, const char16_t *value) {
    set_efivar_string16(BOOT_LOADER_INTERFACE_GUID, name, value);
}

void export_origin(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const origin_variable_names &names,
                   void (*write)(const char16_t *name, const char16_t *value)) {
    if (const string16 uuid = device_partition_uuid_str(loaded_image->DeviceHandle))
        write(names.part_uuid, uuid.get());
    if (const string16 url = device_url_str(loaded_image->DeviceHandle))
        write(names.url, url.get());

    string16 path;
    if (loaded_image->FilePath && device_path_to_str(loaded_image->FilePath, &path) == EFI_SUCCESS)
        write(names.image_identifier, path.get());
}

void export_common_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
    export_origin(loaded_image, {u"LoaderDevicePartUUID", u"LoaderDeviceURL", u"LoaderImageIdentifier"},
                  export_if_absent);

    const uint32_t firmware = ST->FirmwareRevision;
    const string16 info = format_string16_new("%ls %u.%02u", ST->FirmwareVendor, firmware >> 16, firmware & 0xffff);
    export_if_absent(u"LoaderFirmwareInfo", info.get());

    const uint32_t uefi = ST->Hdr.Revision;
    export_if_absent(u"LoaderFirmwareType", format_string16_new("UEFI %u.%02u", uefi >> 16, uefi & 0xffff).get());

    // Asking for the banks may show a message, so it is done only when the answer is needed.
    constexpr const char16_t *BANKS = u"LoaderTpm2ActivePcrBanks";
    if (is_absent(BANKS))
        export_variable(BANKS, format_string16_new("0x%08x", tpm_get_active_pcr_banks()).get());
}

} // namespace corvane
