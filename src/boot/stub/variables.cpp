#include "boot/stub/variables.h"

#include "boot/efi-format.h"
#include "boot/efivars.h"
#include "boot/export-vars.h"
#include "boot/measure.h"
#include "corvane-version.h"

namespace corvane {

namespace {

// One bit for each feature that a boot loader or the operating system may test for. This stub has all twelve.
constexpr uint64_t STUB_FEATURES = 0xfff;

void export_number(const char16_t *name, uint64_t value) {
    export_variable(name, format_string16_new("%lu", value).get());
}

void export_pcr(const char16_t *name, uint32_t pcr, measured_flag flag) {
    if (flag == measured_flag::complete)
        export_number(name, pcr);
}

} // namespace

void export_stub_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile) {
    export_variable(u"StubInfo", u"" CORVANE_IDENTIFICATION);
    RT->SetVariable(u"StubFeatures", &BOOT_LOADER_INTERFACE_GUID, VOLATILE_VARIABLE_ATTRIBUTES, sizeof(STUB_FEATURES),
                    &STUB_FEATURES);
    export_number(u"StubProfile", profile);
    export_origin(loaded_image, {u"StubDevicePartUUID", u"StubDeviceURL", u"StubImageIdentifier"}, export_variable);
}

void export_pcr_variables(const measured_flags &flags) {
    export_pcr(u"StubPcrKernelImage", PCR_KERNEL_IMAGE, flags.sections_measured);
    export_pcr(u"StubPcrKernelParameters", PCR_KERNEL_PARAMETERS, flags.parameters_measured);
    export_pcr(u"StubPcrInitRDSysExts", PCR_SYSTEM_EXTENSIONS, flags.sysext_measured);
    export_pcr(u"StubPcrInitRDConfExts", PCR_KERNEL_PARAMETERS, flags.confext_measured);
}

} // namespace corvane
