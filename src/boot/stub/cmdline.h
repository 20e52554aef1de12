// The kernel's command line and the choice of profile. Null and empty both mean that there is no command line.
// Every piece of text that does not come from the image's own sections is measured into PCR 12.
#pragma once

#include "boot/stub/sections.h"

namespace corvane {

// What the stub was started with: the shell's arguments, or else its load options. A leading "@N" selects profile N.
// The caller presets the outputs to no command line and profile 0.
void process_arguments(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, string16 *ret_cmdline,
                       uint32_t *ret_profile);

// Decides between that custom line and the .cmdline section.
void settle_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const uki_sections &sections, string16 *cmdline,
                         measured_flag *parameters_measured);

void append_addon_command_lines(const char16_t *cmdline_addons, string16 *cmdline, measured_flag *parameters_measured);
void append_smbios_command_line(string16 *cmdline, measured_flag *parameters_measured);

// Turns control characters into spaces and trims both ends, in place. Null is allowed.
void cmdline_sanitize(char16_t *s);

} // namespace corvane
