// Flattened devicetrees: what machine a blob is for, and its installation for the kernel.
#pragma once

#include "boot/efi/base.h"
#include "fundamental/iovec.h"

namespace corvane {

// The first string of the root node's "compatible" property, or null if there is none or the blob is malformed.
// The blob's own header bounds the search: it must be the firmware's, or have been checked against its container.
const char *devicetree_get_compatible(const void *dtb);

// EFI_SUCCESS if that string is `compatible`, EFI_NOT_FOUND if it is another, else EFI_INVALID_PARAMETER.
EFI_STATUS devicetree_match_by_compatible(iovec dtb, const char *compatible);

// One for the whole boot. It describes the last copy made; a copy that a later one replaces stays allocated.
struct devicetree_install_state {
    EFI_PHYSICAL_ADDRESS address = 0;
    size_t page_count = 0;          // 0 while there is no copy
    void *previous_table = nullptr; // what was installed before the first copy
};

// Makes a copy, lets the firmware apply its fix-ups to it, and installs it as the devicetree configuration table.
EFI_STATUS devicetree_install_from_memory(devicetree_install_state *state, const void *dtb_buffer, size_t dtb_length);

// Puts the previous table back and frees the last copy.
void devicetree_uninstall(devicetree_install_state *state);

} // namespace corvane
