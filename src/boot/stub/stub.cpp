#include "boot/stub/stub.h"

#include "boot/devicetree.h"
#include "boot/efi-log.h"
#include "boot/efi/gpt.h"
#include "boot/efivars.h"
#include "boot/export-vars.h"
#include "boot/linux.h"
#include "boot/measure.h"
#include "boot/part-discovery.h"
#include "boot/random-seed.h"
#include "boot/splash.h"
#include "boot/stub/cmdline.h"
#include "boot/stub/initrd.h"
#include "boot/stub/variables.h"

namespace corvane {

namespace {

void display_splash(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const uki_sections &sections) {
    const iovec picture = section_bytes(loaded_image, sections[UKI_SECTION_SPLASH]);
    if (iovec_is_set(picture))
        graphics_splash(picture.iov_base, picture.iov_len);
}

bool boot_loader_refreshed_seed() {
    constexpr uint64_t LOADER_FEATURE_RANDOM_SEED = 0x40;

    pool_ptr<uint8_t> value;
    size_t size = 0;
    uint64_t features = 0;
    if (get_efivar_raw(BOOT_LOADER_INTERFACE_GUID, u"LoaderFeatures", &value, &size) == EFI_SUCCESS &&
        size == sizeof(features))
        copy_memory(&features, value.get(), sizeof(features));
    return features & LOADER_FEATURE_RANDOM_SEED;
}

void refresh_random_seed(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
    ASSERT(loaded_image);

    if (!loaded_image->DeviceHandle || boot_loader_refreshed_seed())
        return;

    file_handle esp;
    if (partition_open(EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, loaded_image->DeviceHandle, &esp) == EFI_SUCCESS)
        process_random_seed(move(esp));
}

// It needs no event of its own: its section has gone into PCR 11.
EFI_STATUS install_embedded_devicetree(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const uki_sections &sections,
                                       devicetree_install_state *dt_state) {
    const iovec dtb = devicetree_bytes(loaded_image, sections);
    if (!iovec_is_set(dtb))
        return EFI_SUCCESS;

    const EFI_STATUS err = devicetree_install_from_memory(dt_state, dtb.iov_base, dtb.iov_len);
    if (err != EFI_SUCCESS)
        return log_error(err, "Error loading embedded devicetree, ignoring: %m");
    return EFI_SUCCESS;
}

// Each one replaces the one before, so the kernel sees the last.
EFI_STATUS install_addon_devicetrees(devicetree_install_state *dt_state, const named_addon *addons, size_t n_addons,
                                     measured_flag *parameters_measured) {
    ASSERT(addons || n_addons == 0);

    for (size_t i = 0; i < n_addons; i++) {
        const named_addon &addon = addons[i];
        EFI_STATUS err = devicetree_install_from_memory(dt_state, addon.blob.iov_base, addon.blob.iov_len);
        if (err != EFI_SUCCESS) {
            log_error(err, "Error loading addon devicetree, ignoring: %m");
            continue;
        }

        // The devicetree stays installed if this fails, so the failure has to reach the flag.
        bool measured = false;
        err = measure_addon(addon, DTB_ADDON_TAGGED_EVENT_ID, &measured);
        combine_measured_flag(parameters_measured, measured);
        if (err != EFI_SUCCESS)
            log_error(err, "Unable to extend PCR %i with DTB addon '%ls': %m", PCR_KERNEL_PARAMETERS, addon.filename);
        if (extend_failed(err))
            return err;
    }
    return EFI_SUCCESS;
}

// The order of the steps is the order of the measurements. Not inlined, as the entry point has no stack check.
[[gnu::noinline]] EFI_STATUS run(EFI_HANDLE image) {
    log_set_max_level_from_smbios();

    EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
    EFI_STATUS err = handle_protocol(image, &loaded_image);
    if (err != EFI_SUCCESS)
        return log_error(err, "Error getting a LoadedImageProtocol handle: %m");

    // What the boot owns. If it fails, all of this is released from the bottom up.
    devicetree_install_state dt_state;
    const scope_exit restore_devicetree{[&] { devicetree_uninstall(&dt_state); }};
    string16 cmdline;
    string16 cmdline_addons;
    initrd_slots slots;
    string8 uname;
    initrd_list initrds;
    addon_blobs addons;
    page_allocation initrd_pages;

    uint32_t profile = 0;
    process_arguments(image, loaded_image, &cmdline, &profile);

    uki_sections sections{};
    err = find_sections(loaded_image, profile, sections);
    if (err != EFI_SUCCESS)
        return err;

    measured_flags flags;
    measure_profile(profile, &flags.parameters_measured);
    measure_sections(loaded_image, sections, &flags.sections_measured);

    display_splash(loaded_image, sections);
    refresh_random_seed(loaded_image);

    uname = pe_section_to_str8(loaded_image, sections[UKI_SECTION_UNAME]);
    settle_command_line(loaded_image, sections, &cmdline, &flags.parameters_measured);
    load_all_addons(image, loaded_image, uname.get(), &cmdline_addons, &addons);
    append_addon_command_lines(cmdline_addons.get(), &cmdline, &flags.parameters_measured);
    append_smbios_command_line(&cmdline, &flags.parameters_measured);

    export_common_variables(loaded_image);
    export_stub_variables(loaded_image, profile);

    install_embedded_devicetree(loaded_image, sections, &dt_state);
    install_addon_devicetrees(&dt_state, addons.dt_addons.begin(), addons.dt_addons.count, &flags.parameters_measured);

    generate_sidecar_initrds(loaded_image, &slots, &flags);
    generate_embedded_initrds(loaded_image, sections, &slots);
    lookup_embedded_initrds(loaded_image, sections, &slots);

    measure_and_append_ucode_addons(addons.ucode_addons.begin(), addons.ucode_addons.count, &initrds,
                                    &flags.parameters_measured);
    append_slots(slots, &initrds);
    measure_and_append_initrd_addons(addons.initrd_addons.begin(), addons.initrd_addons.count, &initrds,
                                     &flags.parameters_measured);

    export_pcr_variables(flags);

    iovec initrd{};
    err = combine_initrds(initrds.begin(), initrds.count, &slots, &initrd, &initrd_pages);
    if (err != EFI_SUCCESS)
        return err;

    const iovec kernel = section_bytes(loaded_image, sections[UKI_SECTION_LINUX]);
    err = linux_exec(image, is_empty(cmdline.get()) ? nullptr : cmdline.get(), kernel, initrd);

    set_console_graphics_mode(false);
    return err;
}

} // namespace

// The stack guard changes while this routine is active, so it cannot check it.
[[clang::no_stack_protector]] EFIAPI EFI_STATUS stub_entry_point(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
    ST = system_table;
    BS = system_table->BootServices;
    RT = system_table->RuntimeServices;

    seed_stack_guard();
    const EFI_STATUS status = run(image);
    wait_after_log_messages();
    return status;
}

} // namespace corvane
