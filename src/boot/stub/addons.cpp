#include "boot/stub/addons.h"

#include "boot/device-path-util.h"
#include "boot/drop-in.h"
#include "boot/efi-format.h"
#include "boot/efi-log.h"
#include "boot/measure.h"
#include "boot/secure-boot.h"
#include "boot/shim.h"
#include "boot/stub/cmdline.h"
#include "boot/stub/sections.h"

namespace corvane {

namespace {

constexpr char LOAD_ADDONS[] = "load_addons";

// What is the same for every add-on of a boot.
struct addon_context {
    EFI_HANDLE stub_image;
    const EFI_LOADED_IMAGE_PROTOCOL *loaded_image;
    const char *uname;
    string16 *cmdline_addons;
    addon_blobs *blobs;
};

// A copy, since the add-on is unloaded right away.
void take_blob(pool_array<named_addon> *list, const char16_t *name, iovec section) {
    if (!iovec_is_set(section))
        return;

    const void *copy = copy_memory(xmalloc(section.iov_len), section.iov_base, section.iov_len);
    list->append({duplicate_string16_n(name, SIZE_MAX).release(), {copy, section.iov_len}});
}

void take_text(string16 *line, string16 text) {
    if (!text)
        return;

    cmdline_sanitize(text.get());
    *line = format_string16_new("%ls%ls%ls", *line ? line->get() : u"", is_empty(line->get()) ? u"" : u" ", text.get());
}

// The add-on's release only has to be the beginning of the kernel's.
bool release_fits(const char *uname, iovec addon_uname) {
    return !uname || !iovec_is_set(addon_uname) ||
           compare_string8_n(uname, static_cast<const char *>(addon_uname.iov_base), addon_uname.iov_len) == 0;
}

// Takes all that the add-on offers, or nothing.
void take_sections(const addon_context &context, const char16_t *name, const EFI_LOADED_IMAGE_PROTOCOL *addon) {
    uki_sections sections{};
    if (pe_memory_locate_sections(image_bytes(addon), uki_section_names, sections) != EFI_SUCCESS) {
        log_error_as(LOAD_ADDONS, EFI_LOAD_ERROR,
                     "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in %ls, ignoring: %m",
                     name);
        return;
    }

    const iovec devicetree = devicetree_bytes(addon, sections);
    const iovec initrd = section_bytes(addon, sections[UKI_SECTION_INITRD]);
    const iovec ucode = section_bytes(addon, sections[UKI_SECTION_UCODE]);

    if (!section_is_present(sections[UKI_SECTION_CMDLINE]) && !iovec_is_set(devicetree) && !iovec_is_set(initrd) &&
        !iovec_is_set(ucode)) {
        log_as(LOAD_ADDONS, LOG_DEBUG, EFI_SUCCESS,
               "No applicable .cmdline/.dtb/.dtbauto/.initrd/.ucode sections found in %ls, ignoring.", name);
        return;
    }

    // A signed unified image must not lend its command line or its initrd to another kernel.
    if (section_is_present(sections[UKI_SECTION_LINUX])) {
        log_error_as(LOAD_ADDONS, EFI_SUCCESS, "%ls is a UKI, not an addon, ignoring.", name);
        return;
    }

    if (!release_fits(context.uname, section_bytes(addon, sections[UKI_SECTION_UNAME]))) {
        log_error_as(LOAD_ADDONS, EFI_SUCCESS, ".uname mismatch between %ls and UKI, ignoring", name);
        return;
    }

    take_text(context.cmdline_addons, pe_section_to_str16(addon, sections[UKI_SECTION_CMDLINE]));
    take_blob(&context.blobs->dt_addons, name, devicetree);
    take_blob(&context.blobs->initrd_addons, name, initrd);
    take_blob(&context.blobs->ucode_addons, name, ucode);
}

// The firmware does not know shim's keys. Where shim does not stand behind LoadImage, its lock has to be asked.
security_validator addon_validator() {
    return shim_lock_present() && !shim_image_loader_present() && secure_boot_active() ? shim_lock_validator : nullptr;
}

// An add-on that is passed over is a success; an error ends the directory.
EFI_STATUS load_addon(const addon_context &context, const char16_t *prefix, const char16_t *name) {
    const string16 path = format_string16_new("%ls\\%ls", prefix, name);

    device_path file_path;
    EFI_STATUS err = make_file_device_path(context.loaded_image->DeviceHandle, path.get(), &file_path);
    if (err != EFI_SUCCESS)
        return log_error_as(LOAD_ADDONS, err, "Error making device path for %ls: %m", path.get());

    EFI_HANDLE image = nullptr;
    const scope_exit unload{[&] { unload_image(image); }};
    err = load_image(context.stub_image, file_path.get(), {}, addon_validator(), nullptr, &image);
    if (err != EFI_SUCCESS) {
        log_error_as(LOAD_ADDONS, err, "Failed to read '%ls' from '%ls', ignoring: %m", name, path.get());
        return EFI_SUCCESS;
    }

    EFI_LOADED_IMAGE_PROTOCOL *addon = nullptr;
    err = handle_protocol(image, &addon);
    if (err != EFI_SUCCESS)
        return log_error_as(LOAD_ADDONS, err, "Failed to find protocol in %ls: %m", name);

    take_sections(context, name, addon);
    return EFI_SUCCESS;
}

EFI_STATUS load_addons_from_dir(EFI_FILE_PROTOCOL *root, const char16_t *prefix, name_list *items) {
    ASSERT(root);

    file_handle dir;
    EFI_STATUS err = open_directory(root, prefix, &dir);
    if (err == EFI_NOT_FOUND)
        return EFI_SUCCESS;
    if (err != EFI_SUCCESS)
        return log_error(err, "Failed to open addons directory '%ls': %m", prefix);

    err = list_files(dir.get(), u".addon.efi", nullptr, items);
    if (err != EFI_SUCCESS)
        return log_error(err, "Failed to read addons directory of loaded image: %m");
    return EFI_SUCCESS;
}

// What was collected before a failure stays collected.
EFI_STATUS load_addons(const addon_context &context, const char16_t *prefix) {
    ASSERT_AS(context.stub_image, "stub_image");
    ASSERT_AS(context.loaded_image, "loaded_image");

    file_handle root;
    EFI_STATUS err = open_boot_volume(context.loaded_image, &root);
    if (err != EFI_SUCCESS)
        return log_error(err, "Unable to open root directory: %m");
    if (!root)
        return EFI_SUCCESS;

    name_list names;
    err = load_addons_from_dir(root.get(), prefix, &names);
    if (err != EFI_SUCCESS)
        return err;

    for (const char16_t *name : names) {
        err = load_addon(context, prefix, name);
        if (err != EFI_SUCCESS)
            return err;
    }
    return EFI_SUCCESS;
}

// Frees the array too.
void named_addon_free_many(named_addon *a, size_t n) {
    ASSERT(a || n == 0);

    for (size_t i = 0; i < n; i++) {
        free_pool(a[i].filename);
        free_pool(a[i].blob.iov_base);
        a[i] = {};
    }
    free_pool(a);
}

} // namespace

addon_blobs::~addon_blobs() {
    named_addon_free_many(ucode_addons.items.release(), ucode_addons.count);
    named_addon_free_many(initrd_addons.items.release(), initrd_addons.count);
    named_addon_free_many(dt_addons.items.release(), dt_addons.count);
}

void load_all_addons(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *uname,
                     string16 *cmdline_addons, addon_blobs *blobs) {
    const addon_context context{stub_image, loaded_image, uname, cmdline_addons, blobs};

    EFI_STATUS err = load_addons(context, u"\\loader\\addons");
    if (err != EFI_SUCCESS)
        log_error(err, "Error loading global addons, ignoring: %m");

    if (const string16 dropin_dir = extra_dir_path(loaded_image->FilePath)) {
        err = load_addons(context, dropin_dir.get());
        if (err != EFI_SUCCESS)
            log_error(err, "Error loading UKI-specific addons, ignoring: %m");
    }
}

EFI_STATUS measure_addon(const named_addon &addon, uint32_t event_id, bool *ret_measured) {
    return tpm_log_tagged_event(PCR_KERNEL_PARAMETERS, addon.blob, event_id, addon.filename, ret_measured);
}

} // namespace corvane
