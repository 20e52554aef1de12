// UEFI Shell 2.2, section 2.3.
#pragma once

#include "boot/efi/base.h"

namespace corvane {

// The three standard file handles follow.
struct EFI_SHELL_PARAMETERS_PROTOCOL {
    static constexpr EFI_GUID guid = "752f3136-4e16-4fdc-a22a-e5f46812f4ca"_guid;

    const char16_t *const *Argv;
    size_t Argc;
};

} // namespace corvane
