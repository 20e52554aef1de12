#include "boot/stub/initrd.h"

#include "boot/cpio.h"
#include "boot/efi-log.h"
#include "boot/measure.h"

namespace corvane {

namespace {

// The kernel looks for the next archive only at multiples of this.
constexpr size_t PIECE_ALIGNMENT = 4;

constexpr const char16_t *DROP_IN_DIRECTORY = nullptr;

struct sidecar_record {
    initrd_slot slot;
    measured_flag measured_flags::*flag;
    sidecar_source source;
};

// In the order in which they are measured.
// clang-format off
constexpr sidecar_record SIDECARS[] = {
    {INITRD_SLOT_CREDENTIALS, &measured_flags::parameters_measured,
     {DROP_IN_DIRECTORY,        u".cred",        nullptr,         ".extra/credentials",        0500, 0400,
      PCR_KERNEL_PARAMETERS, u"Credentials initrd"}},
    {INITRD_SLOT_GLOBAL_CREDENTIALS, &measured_flags::parameters_measured,
     {u"\\loader\\credentials", u".cred",        nullptr,         ".extra/global_credentials", 0500, 0400,
      PCR_KERNEL_PARAMETERS, u"Global credentials initrd"}},
    {INITRD_SLOT_SYSEXT, &measured_flags::sysext_measured,
     {DROP_IN_DIRECTORY,        u".raw",         u".confext.raw", ".extra/sysext",             0555, 0444,
      PCR_SYSTEM_EXTENSIONS, u"System extension initrd"}},
    {INITRD_SLOT_GLOBAL_SYSEXT, &measured_flags::sysext_measured,
     {u"\\loader\\extensions",  u".raw",         u".confext.raw", ".extra/global_sysext",      0555, 0444,
      PCR_SYSTEM_EXTENSIONS, u"Global system extension initrd"}},
    {INITRD_SLOT_CONFEXT, &measured_flags::confext_measured,
     {DROP_IN_DIRECTORY,        u".confext.raw", nullptr,         ".extra/confext",            0555, 0444,
      PCR_KERNEL_PARAMETERS, u"Configuration extension initrd"}},
    {INITRD_SLOT_GLOBAL_CONFEXT, &measured_flags::confext_measured,
     {u"\\loader\\extensions",  u".confext.raw", nullptr,         ".extra/global_confext",     0555, 0444,
      PCR_KERNEL_PARAMETERS, u"Global configuration extension initrd"}},
};
// clang-format on

struct embedded_initrd_record {
    uki_section section;
    initrd_slot slot;
    const char16_t *filename;
};

// These archives are not measured: their sections are, all but .pcrsig.
constexpr embedded_initrd_record EMBEDDED_INITRDS[] = {
    {UKI_SECTION_PCRSIG, INITRD_SLOT_PCRSIG, u"tpm2-pcr-signature.json"},
    {UKI_SECTION_PCRPKEY, INITRD_SLOT_PCRPKEY, u"tpm2-pcr-public-key.pem"},
    {UKI_SECTION_PROFILE, INITRD_SLOT_PROFILE, u"profile"},
    {UKI_SECTION_OSREL, INITRD_SLOT_OSREL, u"os-release"},
};

void append_if_set(iovec piece, initrd_list *initrds) {
    if (iovec_is_set(piece))
        initrds->append(piece);
}

EFI_STATUS measure_and_append_addon(const named_addon &addon, uint32_t event_id, initrd_list *initrds,
                                    measured_flag *parameters_measured) {
    bool measured = false;
    const EFI_STATUS err = measure_addon(addon, event_id, &measured);
    if (!extend_failed(err)) {
        combine_measured_flag(parameters_measured, measured);
        append_if_set(addon.blob, initrds);
    }
    return err;
}

size_t padding_after(iovec piece) {
    return -piece.iov_len % PIECE_ALIGNMENT;
}

// Some kernels and some firmware cannot reach beyond 4 GiB, so memory there is the second choice.
page_allocation allocate_initrd_pages(size_t n_pages) {
    EFI_PHYSICAL_ADDRESS addr = UINT32_MAX;
    if (BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, n_pages, &addr) == EFI_SUCCESS)
        return {addr, n_pages};
    return xmalloc_pages(AllocateAnyPages, EfiLoaderData, n_pages, 0);
}

} // namespace

void initrd_slots::free_generated() {
    for (size_t i = INITRD_SLOT_CREDENTIALS; i < INITRD_SLOT_COUNT; i++) {
        free_pool(slot[i].iov_base);
        slot[i] = {};
    }
}

void generate_sidecar_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, initrd_slots *slots,
                              measured_flags *flags) {
    ASSERT(loaded_image);

    // An archive that fails does not reach the kernel, so it leaves the flag alone.
    for (const sidecar_record &record : SIDECARS) {
        bool measured = false;
        if (pack_cpio(loaded_image, record.source, &slots->slot[record.slot], &measured) == EFI_SUCCESS)
            combine_measured_flag(&(flags->*record.flag), measured);
    }
}

void generate_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const uki_sections &sections,
                               initrd_slots *slots) {
    ASSERT(loaded_image);

    for (const embedded_initrd_record &record : EMBEDDED_INITRDS) {
        const iovec data = section_bytes(loaded_image, sections[record.section]);
        if (iovec_is_set(data))
            pack_cpio_literal(data.iov_base, data.iov_len, ".extra", record.filename, 0555, 0444,
                              &slots->slot[record.slot]);
    }
}

void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const uki_sections &sections,
                             initrd_slots *slots) {
    ASSERT(loaded_image);

    slots->slot[INITRD_SLOT_BASE] = section_bytes(loaded_image, sections[UKI_SECTION_INITRD]);
    slots->slot[INITRD_SLOT_UCODE] = section_bytes(loaded_image, sections[UKI_SECTION_UCODE]);
}

void measure_and_append_ucode_addons(const named_addon *ucode_addons, size_t n_ucode_addons, initrd_list *initrds,
                                     measured_flag *parameters_measured) {
    ASSERT(ucode_addons || n_ucode_addons == 0);

    // Of microcode the kernel takes the first that it finds, so the add-on that was loaded last goes in front.
    for (size_t i = n_ucode_addons; i > 0; i--) {
        const named_addon &addon = ucode_addons[i - 1];
        const EFI_STATUS err =
            measure_and_append_addon(addon, UCODE_ADDON_TAGGED_EVENT_ID, initrds, parameters_measured);
        if (err != EFI_SUCCESS)
            log_error(err, "Unable to extend PCR %i with UCODE addon '%ls': %m", PCR_KERNEL_PARAMETERS, addon.filename);
        if (extend_failed(err))
            return;
    }
}

void append_slots(const initrd_slots &slots, initrd_list *initrds) {
    for (const iovec piece : slots.slot)
        append_if_set(piece, initrds);
}

void measure_and_append_initrd_addons(const named_addon *initrd_addons, size_t n_initrd_addons, initrd_list *initrds,
                                      measured_flag *parameters_measured) {
    ASSERT(initrd_addons || n_initrd_addons == 0);

    for (size_t i = 0; i < n_initrd_addons; i++) {
        const named_addon &addon = initrd_addons[i];
        const EFI_STATUS err =
            measure_and_append_addon(addon, INITRD_ADDON_TAGGED_EVENT_ID, initrds, parameters_measured);
        if (err != EFI_SUCCESS)
            log_error(err, "Unable to extend PCR %i with INITRD addon '%ls': %m", PCR_KERNEL_PARAMETERS,
                      addon.filename);
        if (extend_failed(err))
            return;
    }
}

EFI_STATUS combine_initrds(const iovec *initrds, size_t n_initrds, initrd_slots *slots, iovec *ret_initrd,
                           page_allocation *ret_pages) {
    ASSERT(initrds || n_initrds == 0);

    if (n_initrds <= 1) {
        *ret_initrd = n_initrds == 1 ? initrds[0] : iovec{};
        return EFI_SUCCESS;
    }

    size_t total = 0;
    for (size_t i = 0; i < n_initrds; i++)
        if (!checked_add(&total, initrds[i].iov_len) || !checked_add(&total, padding_after(initrds[i])))
            return EFI_OUT_OF_RESOURCES;

    page_allocation pages = allocate_initrd_pages(size_to_pages(total));
    uint8_t *p = pointer_to(pages.addr);
    for (size_t i = 0; i < n_initrds; i++) {
        p = append_memory(p, initrds[i].iov_base, initrds[i].iov_len);
        fill_memory(p, 0, padding_after(initrds[i]));
        p += padding_after(initrds[i]);
    }
    ASSERT_AS(pointer_to(pages.addr + total) == p, "PHYSICAL_ADDRESS_TO_POINTER(pages.addr + n) == p");

    slots->free_generated();
    *ret_initrd = {pointer_to(pages.addr), total};
    *ret_pages = move(pages);
    return EFI_SUCCESS;
}

} // namespace corvane
