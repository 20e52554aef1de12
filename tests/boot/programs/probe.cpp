// Plays the kernel: reports what the stub has handed over, and powers off. It must stay free of base relocations.
//
// Words on its command line make it do more:
//   probe.load-again ask the firmware to load the embedded kernel once more
//   probe.return=N   return the status N
//   probe.wait       stay, so that the screen can be looked at
//   probe.guard=N    report the stub's stack guard, which lies N bytes before .linux, change it, and return
#include "report.h"

#include "boot/efi/load-file2.h"
#include "boot/efi/loaded-image.h"
#include "boot/efi/memory-attribute.h"
#include "boot/efi/tcg2.h"
#include "fundamental/byte-reader.h"

namespace corvane {

namespace {

constexpr EFI_GUID LOADER_VARIABLES = "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f"_guid;
constexpr EFI_GUID SEED_TABLE = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"_guid;
constexpr EFI_GUID LOADED_IMAGE_DEVICE_PATH = "bc62157e-3e33-4fec-9920-2d3b36d750df"_guid;

// shim refuses an image whose .data section has no bytes in the file.
int initialised_data = 1;

bool find_word(const EFI_LOADED_IMAGE_PROTOCOL *self, const char *word, uint64_t *ret_number) {
    for (const auto *s = static_cast<const char16_t *>(self->LoadOptions); s && *s; s++) {
        size_t i = 0;
        while (word[i] && s[i] == word[i])
            i++;
        if (word[i])
            continue;

        for (*ret_number = 0; s[i] >= '0' && s[i] <= '9'; i++)
            *ret_number = *ret_number * 10 + (s[i] - '0');
        return true;
    }
    return false;
}

// A handle that the firmware made for the kernel has the kernel's place in memory as its path; the stub's has a file.
void report_way(EFI_HANDLE image) {
    void *path = nullptr;
    BS->HandleProtocol(image, &LOADED_IMAGE_DEVICE_PATH, &path);
    const auto *node = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path);
    report_number("has-own-handle", node->Type == HARDWARE_DEVICE_PATH && node->SubType == HW_MEMMAP_DP);
}

void report_initrd() {
    constexpr size_t MAX_REPORTED = 1 << 20;

    EFI_HANDLE handle = nullptr;
    EFI_LOAD_FILE2_PROTOCOL *loader = nullptr;
    const EFI_DEVICE_PATH_PROTOCOL *rest = nullptr;
    size_t size = 0;
    if (locate_device_path<EFI_LOAD_FILE2_PROTOCOL>(&INITRD_PATH.vendor.Header, &handle, &rest) != EFI_SUCCESS ||
        handle_protocol(handle, &loader) != EFI_SUCCESS ||
        loader->LoadFile(loader, rest, false, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
        return;

    report_number("initrd-size", size);
    void *initrd = allocate(size);
    if (size <= MAX_REPORTED && loader->LoadFile(loader, rest, false, &size, initrd) == EFI_SUCCESS)
        report_bytes("initrd", initrd, size);
}

// Each with its attributes in front, as Linux shows them.
void report_variables() {
    using get_next = EFI_STATUS(EFIAPI *)(size_t *, char16_t *, EFI_GUID *);

    char16_t name[128] = {};
    EFI_GUID vendor{};
    for (size_t size = sizeof(name);
         reinterpret_cast<get_next>(RT->GetNextVariableName)(&size, name, &vendor) == EFI_SUCCESS;
         size = sizeof(name)) {
        uint32_t value[128];
        size = sizeof(value) - 4;
        if (vendor != LOADER_VARIABLES || RT->GetVariable(name, &vendor, value, &size, value + 1) != EFI_SUCCESS)
            continue;

        char key[128];
        for (size_t i = 0; i < sizeof(key); i++)
            key[i] = static_cast<char>(name[i]);
        put_text("variable:");
        report_bytes(key, value, 4 + size);
    }
}

void report_pcr(const char *key, unsigned pcr) {
    using submit = EFI_STATUS(EFIAPI *)(EFI_TCG2_PROTOCOL *, uint32_t, const uint8_t *, uint32_t, uint8_t *);

    // TPM2_PCR_Read of one register in the SHA-256 bank. The digest is the end of the answer.
    uint8_t command[20] = {0x80, 0x01, 0, 0, 0, 20, 0, 0, 0x01, 0x7e, 0, 0, 0, 1, 0, 0x0b, 3};
    command[17 + pcr / 8] = static_cast<uint8_t>(1 << pcr % 8);
    uint8_t answer[62];

    EFI_TCG2_PROTOCOL *tcg2 = nullptr;
    if (locate_protocol(&tcg2) == EFI_SUCCESS &&
        reinterpret_cast<submit>(tcg2->SubmitCommand)(tcg2, sizeof(command), command, sizeof(answer), answer) ==
            EFI_SUCCESS)
        report_bytes(key, answer + 30, 32);
}

void report_tables() {
    if (const auto *dtb = static_cast<const be32 *>(find_configuration_table(EFI_DTB_TABLE_GUID)))
        report_bytes("devicetree", dtb, dtb[1].value());
    if (const auto *seed = static_cast<const uint32_t *>(find_configuration_table(SEED_TABLE)))
        report_bytes("seed", seed + 1, seed[0]);
}

void report_memory_attributes(const char *key, uint64_t address) {
    using get = EFI_STATUS(EFIAPI *)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, uint64_t, uint64_t, uint64_t *);

    EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory = nullptr;
    uint64_t attributes = 0;
    if (locate_protocol(&memory) == EFI_SUCCESS &&
        reinterpret_cast<get>(memory->GetMemoryAttributes)(memory, address - address % EFI_PAGE_SIZE, EFI_PAGE_SIZE,
                                                           &attributes) == EFI_SUCCESS)
        report_number(key, attributes);
}

// Whether the firmware would load the embedded kernel once more, now that the stub is no longer vouching for it.
void report_second_load(EFI_HANDLE image, const MEMMAP_DEVICE_PATH *kernel) {
    EFI_HANDLE loaded = nullptr;
    report_number("second-load", BS->LoadImage(false, image, &kernel->Header, pointer_to(kernel->StartingAddress),
                                               kernel->EndingAddress - kernel->StartingAddress, &loaded));
    if (loaded)
        BS->UnloadImage(loaded);
}

} // namespace

extern "C" EFIAPI EFI_STATUS probe_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
    report_number("kernel-entry-ticks", clock_ticks());
    set_tables(system_table);

    EFI_LOADED_IMAGE_PROTOCOL *self = nullptr;
    handle_protocol(image, &self);
    const auto *kernel = reinterpret_cast<const MEMMAP_DEVICE_PATH *>(self->FilePath);

    report_bytes("load-options", self->LoadOptions, self->LoadOptionsSize);
    report_way(image);
    report_initrd();
    report_variables();
    report_pcr("pcr7", 7);
    report_pcr("pcr11", 11);
    report_pcr("pcr12", 12);
    report_pcr("pcr13", 13);
    report_tables();
    report_memory_attributes("attributes:code", reinterpret_cast<uint64_t>(probe_main));
    report_memory_attributes("attributes:data", address_of(&initialised_data));
    report_security_members("security-in-kernel");

    uint64_t number = 0;
    if (find_word(self, "probe.load-again", &number))
        report_second_load(image, kernel);
    report_number("done", 1);

    if (find_word(self, "probe.return=", &number))
        return number;
    if (find_word(self, "probe.guard=", &number)) {
        auto *guard = pointer_to<uint64_t>(kernel->StartingAddress - number);
        report_number("guard", (*guard)++);
        return EFI_SUCCESS;
    }
    while (find_word(self, "probe.wait", &number))
        BS->Stall(1'000'000);
    power_off();
}

} // namespace corvane
