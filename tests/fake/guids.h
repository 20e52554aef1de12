// The fake's own GUIDs. Taken from the stub, a mistyped one would match itself and look right.
#pragma once

#include "boot/efi/block-io.h"
#include "boot/efi/cc-measurement.h"
#include "boot/efi/console-control.h"
#include "boot/efi/device-path-to-text.h"
#include "boot/efi/dt-fixup.h"
#include "boot/efi/edid-discovered.h"
#include "boot/efi/graphics-output.h"
#include "boot/efi/load-file2.h"
#include "boot/efi/loaded-image.h"
#include "boot/efi/memory-attribute.h"
#include "boot/efi/rng.h"
#include "boot/efi/security-arch.h"
#include "boot/efi/shell-parameters.h"
#include "boot/efi/shim.h"
#include "boot/efi/simple-file-system.h"
#include "boot/efi/tcg2.h"
#include "fake/builders.h"

namespace corvane::fake {

// Ties protocol types to their GUIDs, so that the fake can file and look up a protocol by its C++
// type alone. guid_of passes a null pointer of the type to guid_text, overload resolution picks
// the text, and guid() turns it into bytes. machine's install, protocol_on and uninstall all use
// those bytes as the key in a handle's map, so they must agree on the type's overload. The
// constants name GUIDs that belong to no protocol type, such as those of configuration tables.
constexpr EFI_GUID DEVICETREE_TABLE = "b1b621d5-f19c-41a5-830b-d9152c69aae0"_guid;
constexpr EFI_GUID FILE_INFO = "09576e92-6d3f-11d2-8e39-00a0c969723b"_guid;
constexpr EFI_GUID LOADER_VENDOR = "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f"_guid;
// leftovers looks this table up and does not count the pool block it points to as left behind.
constexpr EFI_GUID SEED_TABLE = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"_guid;

// clang-format off
constexpr auto guid_text(EFI_BLOCK_IO_PROTOCOL *)            { return "964e5b21-6459-11d2-8e39-00a0c969723b"; }
constexpr auto guid_text(EFI_CC_MEASUREMENT_PROTOCOL *)      { return "96751a3d-72f4-41a6-a794-ed5d0e67ae6b"; }
constexpr auto guid_text(EFI_CONSOLE_CONTROL_PROTOCOL *)     { return "f42f7782-012e-4c12-9956-49f94304f721"; }
constexpr auto guid_text(EFI_DEVICE_PATH_PROTOCOL *)         { return "09576e91-6d3f-11d2-8e39-00a0c969723b"; }
constexpr auto guid_text(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *) { return "8b843e20-8132-4852-90cc-551a4e4a7f1c"; }
constexpr auto guid_text(EFI_DT_FIXUP_PROTOCOL *)            { return "e617d64c-fe08-46da-f4dc-bbd5870c7300"; }
constexpr auto guid_text(EFI_EDID_DISCOVERED_PROTOCOL *)     { return "1c0c34f6-d380-41fa-a049-8ad06c1a66aa"; }
constexpr auto guid_text(EFI_GRAPHICS_OUTPUT_PROTOCOL *)     { return "9042a9de-23dc-4a38-96fb-7aded080516a"; }
constexpr auto guid_text(EFI_LOAD_FILE2_PROTOCOL *)          { return "4006c0c1-fcb3-403e-996d-4a6c8724e06d"; }
constexpr auto guid_text(EFI_LOADED_IMAGE_PROTOCOL *)        { return "5b1b31a1-9562-11d2-8e3f-00a0c969723b"; }
constexpr auto guid_text(EFI_MEMORY_ATTRIBUTE_PROTOCOL *)    { return "f4560cf6-40ec-4b4a-a192-bf1d57d0b189"; }
constexpr auto guid_text(EFI_RNG_PROTOCOL *)                 { return "3152bca5-eade-433d-862e-c01cdc291f44"; }
constexpr auto guid_text(EFI_SECURITY_ARCH_PROTOCOL *)       { return "a46423e3-4617-49f1-b9ff-d1bfa9115839"; }
constexpr auto guid_text(EFI_SECURITY2_ARCH_PROTOCOL *)      { return "94ab2f58-1438-4ef1-9152-18941a3a0e68"; }
constexpr auto guid_text(EFI_SHELL_PARAMETERS_PROTOCOL *)    { return "752f3136-4e16-4fdc-a22a-e5f46812f4ca"; }
// Also chosen for volume, which derives from this protocol: file_at can ask for
// protocol_on<volume> on a handle that was found by the plain protocol's GUID.
constexpr auto guid_text(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *)  { return "964e5b22-6459-11d2-8e39-00a0c969723b"; }
constexpr auto guid_text(EFI_TCG2_PROTOCOL *)                { return "607f766c-7455-42be-930b-e4d76db2720f"; }
constexpr auto guid_text(SHIM_IMAGE_LOADER *)                { return "1f492041-fadb-4e59-9e57-7cafe73a55ab"; }
constexpr auto guid_text(SHIM_LOCK *)                        { return "605dab50-e046-4300-abb6-3dd810dd8b23"; }
// clang-format on

// As the firmware stores it. A type that is derived from a protocol has that protocol's.
template <typename Protocol>
const bytes &guid_of() {
    // The pointer only selects an overload and is never dereferenced. The static is built once per
    // Protocol, so the returned reference stays valid. A type that matches no overload, or two
    // equally well, does not compile.
    static const bytes stored = guid(guid_text(static_cast<Protocol *>(nullptr)));
    return stored;
}

} // namespace corvane::fake
