// Machines set up for one of the ways of starting the kernel.
#pragma once

#include "fake/machine.h"

namespace corvane::fake {

// Prepares the machine, and returns the kernel changed as that way needs it.
inline bytes prepare_way(machine &m, way wanted, const bytes &kernel = kernel_file()) {
    if (wanted == way::firmware_loader || wanted == way::compat_entry) {
        m.enable_secure_boot();
        m.add_shim_lock();
    }
    if (wanted == way::compat_entry)
        return patched(kernel, {{PE_MACHINE, le<uint16_t>(0)}});
    if (wanted == way::handover)
        return patched(kernel, {{PE_IMAGE_VERSION, le<uint16_t>(0)}});
    return kernel;
}

} // namespace corvane::fake
