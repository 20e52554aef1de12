// The firmware's SMBIOS table (DMTF DSP0134). Whatever is returned points into that table and stays valid.
#pragma once

#include "fundamental/basics.h"

namespace corvane {

// The start of every structure. `length` covers the formatted area, which the structure's strings follow.
struct [[gnu::packed]] smbios_header {
    uint8_t type;
    uint8_t length;
    uint16_t handle;
};

// The first structure of this type, unless it is shorter than `min_length`; otherwise null. `ret_left` receives the
// number of bytes from there to the end of the table, or 0.
const smbios_header *smbios_find_structure(uint8_t type, size_t min_length, size_t *ret_left);

// A structure's string by its number, counted from 1, or null.
const char *smbios_get_string(const smbios_header *header, size_t number, size_t left);

// What follows `prefix` in the first OEM string that begins with it, or null.
const char *smbios_find_oem_string(const char *prefix);

} // namespace corvane
