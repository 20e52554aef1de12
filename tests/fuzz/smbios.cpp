// The SMBIOS table, through everything that reads it.
#include "fuzz/harness.h"

#include "boot/chid.h"
#include "boot/efi-log.h"
#include "boot/stub/cmdline.h"

namespace corvane::fake {

std::vector<bytes> fuzz_seeds() {
    return {smbios_structure(0, "bios", {}) + smbios_system(" 0Acme ", "Family", "Product", "SKU") +
            smbios_structure(2, "\1\2\3\4", {"Boards", "B1"}) +
            smbios_oem_strings({"io.corvane.boot.loglevel=debug", "io.corvane.stub.kernel-cmdline-extra=a\tb"}) +
            smbios_structure(127, "", {})};
}

void fuzz_one(machine &m, const bytes &input) {
    m.set_smbios(input);

    log_set_max_level_from_smbios();

    string16 cmdline;
    measured_flag flag{};
    append_smbios_command_line(&cmdline, &flag);

    const hwids_device_entry *entry = nullptr;
    chid_match(m.hold(bytes(29, 0)), &entry);
}

} // namespace corvane::fake
