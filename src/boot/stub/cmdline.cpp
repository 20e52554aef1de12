#include "boot/stub/cmdline.h"

#include "boot/confidential-vm.h"
#include "boot/efi-format.h"
#include "boot/efi/shell-parameters.h"
#include "boot/measure.h"
#include "boot/secure-boot.h"
#include "boot/smbios.h"
#include "boot/util.h"

namespace corvane {

namespace {

// Reads "@N" and returns what follows it, or null.
const char16_t *parse_selector(const char16_t *s, uint32_t *ret) {
    uint64_t number = 0;
    const char16_t *rest = s[0] == u'@' ? parse_number16(s + 1, &number) : nullptr;
    if (!rest || number > UINT32_MAX)
        return nullptr;

    *ret = static_cast<uint32_t>(number);
    return rest;
}

bool parse_profile_from_argument(const char16_t *arg, uint32_t *ret_profile) {
    ASSERT(arg);

    uint32_t profile = 0;
    const char16_t *rest = parse_selector(arg, &profile);
    if (!rest || *rest != 0)
        return false;

    *ret_profile = profile;
    return true;
}

void parse_profile_from_cmdline(string16 *cmdline, uint32_t *ret_profile) {
    uint32_t profile = 0;
    const char16_t *rest = parse_selector(cmdline->get(), &profile);
    if (!rest || (*rest != 0 && *rest != u' '))
        return;

    *ret_profile = profile;
    *cmdline = duplicate_string16_n(*rest == 0 ? rest : rest + 1, SIZE_MAX);
}

// The shell has split its line already, and what it hands over is taken as it is.
void process_shell_arguments(const EFI_SHELL_PARAMETERS_PROTOCOL *shell, string16 *cmdline, uint32_t *ret_profile) {
    if (shell->Argc <= 1)
        return;

    const size_t first = parse_profile_from_argument(shell->Argv[1], ret_profile) ? 2 : 1;
    for (size_t i = first; i < shell->Argc; i++)
        *cmdline = i == first ? duplicate_string16_n(shell->Argv[i], SIZE_MAX)
                              : format_string16_new("%ls %ls", cmdline->get(), shell->Argv[i]);
}

void process_load_options(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, string16 *cmdline, uint32_t *ret_profile) {
    const auto *options = static_cast<const char16_t *>(loaded_image->LoadOptions);
    const size_t n_units = loaded_image->LoadOptionsSize / sizeof(char16_t);
    if (!options || n_units == 0)
        return;

    // Load options may just as well be binary data of the firmware's.
    for (size_t i = 0; i < n_units && options[i] != 0; i++)
        if (options[i] < u' ')
            return;

    *cmdline = duplicate_string16_n(options, n_units);
    ASSERT(*cmdline);
    parse_profile_from_cmdline(cmdline, ret_profile);
    cmdline_sanitize(cmdline->get());
}

// Under Secure Boot a signed line wins over one that anybody could have typed. Where there is no signed line, only a
// confidential guest refuses the custom one, because there it comes from the host.
bool custom_line_allowed(const uki_sections &sections) {
    return !secure_boot_active() || (!section_is_present(sections[UKI_SECTION_CMDLINE]) && !confidential_vm_detected());
}

// The text is used whether or not this succeeds; the flag tells.
void measure_text(const char16_t *text, measured_flag *parameters_measured) {
    bool measured = false;
    tpm_log_load_options(text, &measured);
    combine_measured_flag(parameters_measured, measured);
}

void measure_and_append_text(string16 text, string16 *cmdline, measured_flag *parameters_measured) {
    cmdline_sanitize(text.get());
    if (is_empty(text.get()))
        return;

    measure_text(text.get(), parameters_measured);
    *cmdline = is_empty(cmdline->get()) ? move(text) : format_string16_new("%ls %ls", cmdline->get(), text.get());
}

} // namespace

void process_arguments(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, string16 *ret_cmdline,
                       uint32_t *ret_profile) {
    ASSERT(stub_image);
    ASSERT(loaded_image);

    // The shell's load options begin with the program's name, which is not meant for the kernel.
    EFI_SHELL_PARAMETERS_PROTOCOL *shell = nullptr;
    if (handle_protocol(stub_image, &shell) == EFI_SUCCESS)
        process_shell_arguments(shell, ret_cmdline, ret_profile);
    else
        process_load_options(loaded_image, ret_cmdline, ret_profile);
}

void settle_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const uki_sections &sections, string16 *cmdline,
                         measured_flag *parameters_measured) {
    if (!is_empty(cmdline->get()) && custom_line_allowed(sections)) {
        measure_text(cmdline->get(), parameters_measured);
        return;
    }

    // The section has gone into PCR 11 already.
    *cmdline = pe_section_to_str16(loaded_image, sections[UKI_SECTION_CMDLINE]);
    cmdline_sanitize(cmdline->get());
}

void append_addon_command_lines(const char16_t *cmdline_addons, string16 *cmdline, measured_flag *parameters_measured) {
    measure_and_append_text(duplicate_string16_n(cmdline_addons, SIZE_MAX), cmdline, parameters_measured);
}

void append_smbios_command_line(string16 *cmdline, measured_flag *parameters_measured) {
    // SMBIOS comes from the host, which a confidential guest does not trust.
    if (confidential_vm_detected())
        return;

    if (const char *extra = smbios_find_oem_string("io.corvane.stub.kernel-cmdline-extra="))
        measure_and_append_text(xstrn8_to_16(extra, SIZE_MAX), cmdline, parameters_measured);
}

void cmdline_sanitize(char16_t *s) {
    if (!s)
        return;

    size_t length = 0;
    size_t trimmed_length = 0;
    for (const char16_t *p = s; *p != 0; p++) {
        const bool blank = *p <= u' ' || *p == 0x7f;
        if (!blank) {
            s[length++] = *p;
            trimmed_length = length;
        } else if (length > 0)
            s[length++] = u' ';
    }
    s[trimmed_length] = 0;
}

} // namespace corvane
