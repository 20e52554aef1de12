// UEFI 2.10, section 9.1.
#pragma once

#include "boot/efi/system-table.h"

namespace corvane {

struct EFI_LOADED_IMAGE_PROTOCOL {
    static constexpr EFI_GUID guid = "5b1b31a1-9562-11d2-8e3f-00a0c969723b"_guid;

    uint32_t Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE *SystemTable;
    EFI_HANDLE DeviceHandle;
    const EFI_DEVICE_PATH_PROTOCOL *FilePath;
    void *Reserved;
    uint32_t LoadOptionsSize;
    const void *LoadOptions;
    void *ImageBase;
    uint64_t ImageSize;
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    void *Unload;
};
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);

} // namespace corvane
