#pragma once

#include "boot/util-file.h"

namespace corvane {

// Mixes the seed file of the EFI system partition with whatever else is at hand, renews the file, and installs a
// seed table for the kernel. Does nothing without enough entropy. Closes `root_dir`, and logs its own failures.
EFI_STATUS process_random_seed(file_handle root_dir);

} // namespace corvane
