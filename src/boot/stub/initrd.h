// The one initrd that the kernel gets: what it is made of, in which order, and how the pieces become one.
#pragma once

#include "boot/stub/addons.h"
#include "boot/stub/sections.h"

namespace corvane {

// In the order in which they are combined. Of two files with one name, the kernel keeps the later.
enum initrd_slot : uint8_t {
    INITRD_SLOT_UCODE,
    INITRD_SLOT_BASE,
    INITRD_SLOT_CREDENTIALS,
    INITRD_SLOT_GLOBAL_CREDENTIALS,
    INITRD_SLOT_SYSEXT,
    INITRD_SLOT_GLOBAL_SYSEXT,
    INITRD_SLOT_CONFEXT,
    INITRD_SLOT_GLOBAL_CONFEXT,
    INITRD_SLOT_PCRSIG,
    INITRD_SLOT_PCRPKEY,
    INITRD_SLOT_OSREL,
    INITRD_SLOT_PROFILE,
    INITRD_SLOT_COUNT,
};

// The first two slots point into the image. The others own the archives generated for them.
struct initrd_slots {
    iovec slot[INITRD_SLOT_COUNT] = {};

    initrd_slots() = default;
    initrd_slots(const initrd_slots &) = delete;
    initrd_slots &operator=(const initrd_slots &) = delete;
    ~initrd_slots() { free_generated(); }
    void free_generated();
};

// A slot stays empty if there is nothing for it, or if its archive fails, which is logged.
void generate_sidecar_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, initrd_slots *slots,
                              measured_flags *flags);
void generate_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const uki_sections &sections,
                               initrd_slots *slots);
void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const uki_sections &sections,
                             initrd_slots *slots);

// The pieces in their final order. They are owned elsewhere, and none is empty.
using initrd_list = pool_array<iovec>;

// If the PCR cannot be extended with an add-on, that one is left out, and so are the later ones of its kind.
void measure_and_append_ucode_addons(const named_addon *ucode_addons, size_t n_ucode_addons, initrd_list *initrds,
                                     measured_flag *parameters_measured);
void append_slots(const initrd_slots &slots, initrd_list *initrds);
void measure_and_append_initrd_addons(const named_addon *initrd_addons, size_t n_initrd_addons, initrd_list *initrds,
                                      measured_flag *parameters_measured);

// A single piece is handed on where it lies. Several are copied into `ret_pages`, after which the generated archives
// are freed and the list is stale. EFI_OUT_OF_RESOURCES if their sizes overflow.
EFI_STATUS combine_initrds(const iovec *initrds, size_t n_initrds, initrd_slots *slots, iovec *ret_initrd,
                           page_allocation *ret_pages);

} // namespace corvane
