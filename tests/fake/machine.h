// A firmware in memory. It keeps books of what the stub holds, fills fresh memory with rubbish, can fail any call,
// and aborts the test when it is misused. There is one at a time; it starts out bare but for a console, a boot disk
// and the security protocols.
#pragma once

#include "boot/cpu.h"
#include "fake/guids.h"
#include "fundamental/iovec.h"

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>

namespace corvane::fake {

// Thrown through the stub, which is built without exceptions and so runs no destructor: just as if it had stopped.
struct halted {};
struct kernel_running {};

[[noreturn]] void misuse(const std::string &what);

constexpr uint64_t CODE_ADDRESS = 0x7e001000;

// An image that holds one of these texts counts as signed with that party's key.
constexpr char SIGNED_FOR_FIRMWARE[] = "signed for the firmware";
constexpr char SIGNED_FOR_SHIM[] = "signed for shim";

inline bytes bytes_at(const void *p, size_t size) {
    return size ? bytes(static_cast<const char *>(p), size) : bytes();
}

inline bool contains(const bytes &haystack, const bytes &needle) {
    return haystack.find(needle) != bytes::npos;
}

bytes path_bytes(const EFI_DEVICE_PATH_PROTOCOL *path); // without its end

struct file {
    std::u16string name;
    bool is_directory = false;
    bytes contents;
    std::optional<uint64_t> claimed_size;
    std::list<file> children;

    file *find(const std::u16string &path);

    // Makes the directories on the way. Entries are listed in the order in which they were added.
    file &add(const std::string &path, const bytes &contents);
};

struct volume : EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    file root{u"", true};
    size_t max_transfer = SIZE_MAX; // of one Read or Write
    size_t max_write = SIZE_MAX;
    std::vector<std::string> journal; // writes and flushes
};

struct disk : EFI_BLOCK_IO_PROTOCOL {
    EFI_BLOCK_IO_MEDIA media{.MediaId = 7, .MediaPresent = true, .BlockSize = 512, .LastBlock = 999};
    std::map<EFI_LBA, bytes> extents; // what a read from that block on yields; the rest is zeros
    std::set<EFI_LBA> unreadable;
    std::vector<EFI_LBA> reads;
};

struct event {
    uint32_t index;
    uint32_t type;
    bytes hashed;
    bytes data;

    bool operator==(const event &) const = default;
};

enum class way { own_loader, firmware_loader, compat_entry, handover };

// What the kernel found when it was entered.
struct kernel_view {
    way started_by;
    uint64_t base;  // of the pages in which it was entered
    uint64_t entry; // an address
    EFI_LOADED_IMAGE_PROTOCOL image;
    bytes file_path;
    bytes memory; // ImageSize bytes from ImageBase
    bytes boot_params;
    uint64_t boot_params_address;
    std::optional<std::string> cmdline;
    std::optional<bytes> initrd;
    std::optional<bytes> devicetree;
    std::map<uint64_t, uint64_t> read_only, executable; // start and size
    uint64_t stalled;
};

struct machine {
    machine();
    machine(const machine &) = delete;
    ~machine();

    static machine &current();

    // ---- Running the stub (images.cpp) ----

    // Loads an image as the stub's own, from \EFI\Linux\test.efi. Reading between its sections is an error.
    EFI_LOADED_IMAGE_PROTOCOL &load_stub(const bytes &pe);
    void set_load_options(const bytes &options);
    void set_shell_arguments(const std::vector<std::string> &arguments);

    // The stub's status, or nothing if the kernel runs.
    std::optional<EFI_STATUS> start();
    std::optional<EFI_STATUS> boot(const sections &list);

    EFI_HANDLE stub_handle = nullptr;
    EFI_LOADED_IMAGE_PROTOCOL *stub = nullptr;
    std::optional<kernel_view> kernel;
    std::optional<EFI_STATUS> kernel_returns;
    std::function<void()> in_kernel; // what the kernel does before it returns or runs on
    bool stopped = false;            // by a halt or a running kernel

    // What the stub holds or has changed, but for variables and installed tables.
    std::vector<std::string> leftovers() const;

    // ---- Faults (core.cpp) ----

    // Calls are named like "Read" or, with their subject, like "GetVariable SecureBoot"; either name will do here.
    // Counts from now; an `nth` of 0 fails every one.
    void fail(const std::string &call, size_t nth = 1, EFI_STATUS status = EFI_DEVICE_ERROR);
    EFI_STATUS enter(const std::string &call, const std::string &subject = "");

    struct fault {
        std::string call;
        size_t countdown;
        EFI_STATUS status;
    };
    std::list<fault> faults;
    std::vector<std::string> calls; // every fallible one so far
    size_t failing_call = SIZE_MAX; // an index into `calls`

    // ---- Memory (core.cpp) ----

    struct block {
        size_t size;
        EFI_MEMORY_TYPE type;
        bool excused = false; // not the stub's, or its release was made to fail
    };
    std::map<uint64_t, block> pool, pages;
    size_t largest_allocation = 64 << 20;
    bool has_low_memory = true;
    bool prefers_low_memory = false; // otherwise "anywhere" means above 4 GiB
    bytes freed;                     // what pool blocks held when they were freed
    size_t bytes_moved = 0;          // by CopyMem and SetMem
    uint64_t last_table_pages = 0;

    void *allocate_pool(size_t size, EFI_MEMORY_TYPE type = EfiLoaderData);
    uint64_t allocate_pages(size_t n_pages, EFI_MEMORY_TYPE type, uint64_t max_address);
    void free_pages(uint64_t address, size_t n_pages);
    std::map<uint64_t, block>::iterator pages_at(uint64_t address);

    // A copy of exactly this size, which lives as long as the machine.
    iovec hold(const bytes &data);
    const EFI_DEVICE_PATH_PROTOCOL *hold_path(const bytes &nodes);

    // ---- Console, handles, tables and variables (core.cpp) ----

    EFI_SYSTEM_TABLE system_table{};
    std::string console; // attributes appear as {0c}
    uint64_t stalled = 0;

    // The log lines so far, as "function: text".
    std::vector<std::string> messages() const;

    using handle = std::map<bytes, const void *>;
    std::list<handle> handles;

    EFI_HANDLE new_handle() { return &handles.emplace_back(); }
    handle *find_handle(EFI_HANDLE);
    void remove_handle(EFI_HANDLE);
    EFI_STATUS locate_path(const bytes &protocol, const EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *);

    template <typename Protocol>
    Protocol &install(const Protocol &protocol, EFI_HANDLE on = nullptr) {
        auto copy = std::make_shared<Protocol>(protocol);
        held.push_back(copy);
        (*find_handle(on ? on : new_handle()))[guid_of<Protocol>()] = copy.get();
        return *copy;
    }

    template <typename Protocol>
    Protocol *protocol_on(EFI_HANDLE h) {
        const auto found = find_handle(h)->find(guid_of<Protocol>());
        return found == find_handle(h)->end() ? nullptr : static_cast<Protocol *>(const_cast<void *>(found->second));
    }

    template <typename Protocol>
    void uninstall() {
        for (handle &h : handles)
            h.erase(guid_of<Protocol>());
    }

    EFI_HANDLE add_device(const bytes &nodes);

    std::vector<EFI_CONFIGURATION_TABLE> tables;
    EFI_STATUS set_table(const EFI_GUID &, const void *table);
    void *table(const EFI_GUID &) const;

    std::map<std::string, bytes> variables; // of the boot-loader interface
    std::optional<bytes> secure_boot_variable;
    void enable_secure_boot() { secure_boot_variable = "\1"; }

    static constexpr uint64_t MONOTONIC_COUNT = 0x1122334455667788;
    static constexpr EFI_TIME NOW{2024, 2, 29, 12, 34, 56, 0, 789, 60, 0, 0};

    // ---- Storage (storage.cpp) ----

    // The stub's volume is partition 1. Partition 2 is the EFI system partition, and appears when it is connected.
    disk *boot_disk = nullptr;
    volume *boot_volume = nullptr;
    volume *esp = nullptr;
    EFI_HANDLE boot_device = nullptr;
    static bytes gpt_entries();

    file &add_file(const std::string &path, const bytes &contents) { return boot_volume->root.add(path, contents); }

    struct open_file : EFI_FILE_PROTOCOL {
        volume *on;
        file *node;
        bool writable;
        size_t position;
    };
    std::list<open_file> open_files;
    std::function<void()> on_connect;

    // ---- Loading images (images.cpp) ----

    EFI_SECURITY_ARCH_PROTOCOL *security = nullptr;
    EFI_SECURITY2_ARCH_PROTOCOL *security2 = nullptr;
    std::set<EFI_HANDLE> loaded_images;
    std::vector<std::pair<EFI_HANDLE, EFI_STATUS>> exits; // those that reached the firmware, which refuses them
    std::function<void(const EFI_DEVICE_PATH_PROTOCOL *, iovec)> on_load_image; // while the hooks are in place
    bool has_shim_loader = false;
    void add_shim_lock();
    void add_shim_loader();

    // ---- Optional devices (devices.cpp) ----

    std::vector<event> tpm_events, cc_events; // all that was extended; a PCR's register is its number + 100
    size_t tpm_log_room = SIZE_MAX, cc_log_room = SIZE_MAX; // how many of them fit into the log
    EFI_TCG2_BOOT_SERVICE_CAPABILITY tpm_capability{.Size = 36, .ProtocolVersion = {1, 1}, .TPMPresentFlag = true};
    uint32_t cc_log_formats = 2;
    void add_tpm();
    void add_cc_registers();

    static bytes random_bytes(size_t size);
    void add_rng();

    size_t screen_width = 0, screen_height = 0;
    std::vector<uint32_t> screen; // 0xRRGGBB
    bool graphics_mode = false;
    void add_screen(size_t width, size_t height);
    void add_console_control();

    // A fix-up writes "FIXD" over the last four bytes of the room that it asks for.
    size_t fixup_room = 0;
    bool fixup_asks_first = false; // the first call asks for that room even if it was given more
    void add_dt_fixup(size_t room);

    std::map<uint64_t, uint64_t> read_only, executable;
    void add_memory_attributes();

    void add_edid(const bytes &edid);
    void set_smbios(const bytes &structures, int version = 3);

    std::map<uint32_t, cpuid_result> cpuid_leaves; // any other leaf answers zeros
    std::optional<uint64_t> sev_status;            // reading it faults if it is not there
    void make_confidential();

    // ---- The firmware's own ----

    EFI_BOOT_SERVICES boot_services{};
    EFI_RUNTIME_SERVICES runtime_services{};
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL text_output{};
    SIMPLE_TEXT_OUTPUT_MODE text_mode{.Attribute = 7};
    bytes stub_as_loaded, boot_services_at_start;
    uint32_t boot_services_checksum() const;
    std::vector<std::shared_ptr<void>> held;
    std::vector<iovec> mappings;

private:
    void set_up_memory();
    void set_up_console();
    void set_up_handles();
    void set_up_variables();
    void set_up_storage();
    void set_up_images();
};

} // namespace corvane::fake

// Begins a firmware call: names the machine `m`, and returns if the call is to fail.
#define FIRMWARE_CALL(...)                                                                                             \
    machine &m = machine::current();                                                                                   \
    if (const EFI_STATUS injected = m.enter(__VA_ARGS__))                                                              \
    return injected
