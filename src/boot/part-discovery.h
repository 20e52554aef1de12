#pragma once

#include "boot/util-file.h"

namespace corvane {

// Opens the first partition of this type on the GPT disk that `device` is a partition of. Logs nothing.
EFI_STATUS partition_open(const EFI_GUID &type, EFI_HANDLE device, file_handle *ret_root);

} // namespace corvane
