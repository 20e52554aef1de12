// What only the compiler and the linker of the UEFI build can supply.
#pragma once

#include "fundamental/basics.h"

namespace corvane {

// Where the firmware has put the stub's code.
uint64_t code_section_address();

} // namespace corvane
