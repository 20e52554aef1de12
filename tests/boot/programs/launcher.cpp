// Plays the boot loader: starts an image, and reports how things stand if it comes back. Files in \launcher say how:
//   image     the image's path, in UTF-16
//   options   its load options
//   then      the path of a second image; both are then started with StartImage, one after the other
//   preset    if present, set some loader variables first
//   lock      if present, install a shim lock protocol that vouches for files with a marker in them
//   initrd    offer these bytes through LoadFile2, for a kernel that is started without the stub
//   copy      a 64-bit number: report what a CopyMem of that many bytes costs
#include "report.h"

#include "boot/efi/load-file2.h"
#include "boot/efi/loaded-image.h"
#include "boot/efi/shim.h"
#include "boot/efi/simple-file-system.h"
#include "boot/pe.h"

// Without this, shim does not start the launcher.
[[gnu::section(".sbat"), gnu::used]] const char SBAT[] = "sbat,1,SBAT Version,sbat,1,-\nlauncher,1,-,launcher,1,-\n";

namespace corvane {

namespace {

EFI_FILE_PROTOCOL *root;
iovec initrd;

iovec read_setting(const char16_t *path) {
    EFI_FILE_PROTOCOL *file = nullptr;
    if (root->Open(root, &file, path, EFI_FILE_MODE_READ, 0) != EFI_SUCCESS)
        return {};

    size_t size = 1024;
    auto *info = static_cast<EFI_FILE_INFO *>(allocate(size));
    file->GetInfo(file, &EFI_FILE_INFO_ID, &size, info);
    size = info->FileSize;
    void *contents = allocate(size);
    file->Read(file, &size, contents);
    file->Close(file);
    return {contents, size};
}

bool same_bytes(const void *a, const void *b, size_t size) {
    for (size_t i = 0; i < size; i++)
        if (static_cast<const char *>(a)[i] != static_cast<const char *>(b)[i])
            return false;
    return true;
}

void preset_variables() {
    constexpr EFI_GUID VENDOR = "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f"_guid;
    const char16_t *names[] = {u"LoaderDevicePartUUID", u"LoaderImageIdentifier", u"LoaderFirmwareInfo", u"StubInfo"};
    for (const char16_t *name : names)
        RT->SetVariable(name, &VENDOR, 6, sizeof(u"preset"), u"preset");
}

__attribute__((sysv_abi)) EFI_STATUS lock_verify(const void *buffer, uint32_t size) {
    constexpr char MARKER[] = "the lock vouches for this";
    for (size_t i = 0; i + sizeof(MARKER) <= size; i++)
        if (same_bytes(static_cast<const char *>(buffer) + i, MARKER, sizeof(MARKER) - 1))
            return EFI_SUCCESS;
    return EFI_SECURITY_VIOLATION;
}

void install_lock() {
    static SHIM_LOCK lock{lock_verify};
    EFI_HANDLE handle = nullptr;
    BS->InstallMultipleProtocolInterfaces(&handle, &SHIM_LOCK::guid, &lock, nullptr);
}

EFIAPI EFI_STATUS load_initrd(EFI_LOAD_FILE2_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, size_t *size,
                              void *buffer) {
    *size = initrd.iov_len;
    if (!buffer)
        return EFI_BUFFER_TOO_SMALL;
    BS->CopyMem(buffer, initrd.iov_base, initrd.iov_len);
    return EFI_SUCCESS;
}

void offer_initrd() {
    static EFI_LOAD_FILE2_PROTOCOL loader{load_initrd};
    EFI_HANDLE handle = nullptr;
    BS->InstallMultipleProtocolInterfaces(&handle, &EFI_DEVICE_PATH_PROTOCOL::guid, &INITRD_PATH,
                                          &EFI_LOAD_FILE2_PROTOCOL::guid, &loader, nullptr);
}

void report_copy_cost(size_t size) {
    void *from = allocate(size);
    void *to = allocate(size);
    const uint64_t start = clock_ticks();
    BS->CopyMem(to, from, size);
    report_number("copy-ticks", clock_ticks() - start);
    BS->FreePool(from);
    BS->FreePool(to);
}

// Of the memory types that the stub allocates. A single pool block that is left over keeps a page.
uint64_t pages_in_use() {
    using get_memory_map = EFI_STATUS(EFIAPI *)(size_t *, void *, size_t *, size_t *, uint32_t *);
    struct descriptor {
        uint32_t type;
        uint64_t physical_start, virtual_start, n_pages;
    };

    static uint64_t map[4096];
    size_t size = sizeof(map), key = 0, stride = 0;
    uint32_t version = 0;
    if (reinterpret_cast<get_memory_map>(BS->GetMemoryMap)(&size, map, &key, &stride, &version) != EFI_SUCCESS)
        power_off();

    uint64_t n_pages = 0;
    for (size_t offset = 0; offset < size; offset += stride) {
        const auto *d = pointer_to<descriptor>(address_of(map) + offset);
        if (d->type == EfiLoaderCode || d->type == EfiLoaderData || d->type == EfiACPIReclaimMemory)
            n_pages += d->n_pages;
    }
    return n_pages;
}

const EFI_DEVICE_PATH_PROTOCOL *file_path(EFI_HANDLE device, iovec name) {
    const EFI_DEVICE_PATH_PROTOCOL *volume = nullptr;
    handle_protocol(device, &volume);
    size_t length = 0;
    while (const auto *node = pointer_to<EFI_DEVICE_PATH_PROTOCOL>(address_of(volume) + length)) {
        if (node->Type == END_DEVICE_PATH_TYPE)
            break;
        length += node->Length;
    }

    const EFI_DEVICE_PATH_PROTOCOL header{MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
                                          static_cast<uint16_t>(4 + name.iov_len)};
    auto *path = static_cast<uint8_t *>(allocate(length + name.iov_len + 8));
    BS->CopyMem(path, volume, length);
    BS->CopyMem(path + length, &header, 4);
    BS->CopyMem(path + length + 4, name.iov_base, name.iov_len);
    BS->CopyMem(path + length + 4 + name.iov_len, &END_ENTIRE_NODE, 4);
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path);
}

// Counted, and not looked up by path: a device that an unloaded image has left behind no longer has a sound one.
size_t size_of_load_file2_handles() {
    using locate_handle = EFI_STATUS(EFIAPI *)(uint32_t, const EFI_GUID *, void *, size_t *, EFI_HANDLE *);
    constexpr uint32_t BY_PROTOCOL = 2;

    size_t size = 0;
    reinterpret_cast<locate_handle>(BS->LocateHandle)(BY_PROTOCOL, &EFI_LOAD_FILE2_PROTOCOL::guid, nullptr, &size,
                                                      nullptr);
    return size;
}

// Runs `start`, and reports its status and what it has left in the firmware.
template <typename Start>
void audit(Start start) {
    const EFI_BOOT_SERVICES services_before = *BS;
    const size_t handles_before = size_of_load_file2_handles();
    report_security_members("security-before");
    report_number("hand-over-ticks", clock_ticks());

    report_number("status", start());

    report_number("left:services", !same_bytes(&services_before, BS, sizeof(*BS)));
    report_number("left:devicetree", find_configuration_table(EFI_DTB_TABLE_GUID) != nullptr);
    report_number("left:initrd", size_of_load_file2_handles() != handles_before);
    report_security_members("security-after");
}

// StartImage unloads the image when it returns, and with it some evidence. Calling its entry point directly keeps that.
void call_and_audit(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded) {
    const uint64_t base = address_of(loaded->ImageBase);
    const auto *pe = pointer_to<pe_header>(base + pointer_to<pe_dos_header>(base)->e_lfanew);
    const auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(base + pe->AddressOfEntryPoint);

    const EFI_LOADED_IMAGE_PROTOCOL before = *loaded;
    const uint64_t pages_before = pages_in_use();
    audit([&] { return entry(image, ST); });
    report_number("left:pages", pages_in_use() - pages_before);
    report_number("left:patched", !same_bytes(&before, loaded, sizeof(before)));
}

EFI_HANDLE load(EFI_HANDLE self, EFI_HANDLE device, iovec name) {
    EFI_HANDLE image = nullptr;
    const EFI_STATUS err = BS->LoadImage(false, self, file_path(device, name), nullptr, 0, &image);
    report_number("load-status", err);
    if (err != EFI_SUCCESS)
        power_off();
    return image;
}

} // namespace

extern "C" EFIAPI EFI_STATUS launcher_main(EFI_HANDLE self, EFI_SYSTEM_TABLE *system_table) {
    set_tables(system_table);

    EFI_LOADED_IMAGE_PROTOCOL *own = nullptr;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
    handle_protocol(self, &own);
    handle_protocol(own->DeviceHandle, &volume);
    volume->OpenVolume(volume, &root);

    if (read_setting(u"\\launcher\\preset").iov_base)
        preset_variables();
    if (read_setting(u"\\launcher\\lock").iov_base)
        install_lock();
    if ((initrd = read_setting(u"\\launcher\\initrd")).iov_base)
        offer_initrd();
    if (const void *size = read_setting(u"\\launcher\\copy").iov_base)
        report_copy_cost(*static_cast<const size_t *>(size));

    EFI_HANDLE image = load(self, own->DeviceHandle, read_setting(u"\\launcher\\image"));
    EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
    handle_protocol(image, &loaded);
    const iovec options = read_setting(u"\\launcher\\options");
    loaded->LoadOptions = options.iov_base;
    loaded->LoadOptionsSize = static_cast<uint32_t>(options.iov_len);

    if (const iovec second = read_setting(u"\\launcher\\then"); second.iov_base) {
        audit([&] { return BS->StartImage(image, nullptr, nullptr); });
        BS->StartImage(load(self, own->DeviceHandle, second), nullptr, nullptr);
    } else
        call_and_audit(image, loaded);
    power_off();
}

} // namespace corvane
