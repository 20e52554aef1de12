// Whether each PCR holds a complete record of what belongs into it.
#pragma once

#include "fundamental/basics.h"

namespace corvane {

enum class measured_flag : int8_t {
    undecided = -1, // nothing has been tried yet
    incomplete = 0, // at least one measurement did not happen
    complete = 1,
};

struct measured_flags {
    measured_flag sections_measured = measured_flag::undecided;
    measured_flag parameters_measured = measured_flag::undecided;
    measured_flag sysext_measured = measured_flag::undecided;
    measured_flag confext_measured = measured_flag::undecided;
};

// Once incomplete, always incomplete.
inline void combine_measured_flag(measured_flag *flag, bool measured) {
    *flag = measured && *flag != measured_flag::incomplete ? measured_flag::complete : measured_flag::incomplete;
}

} // namespace corvane
