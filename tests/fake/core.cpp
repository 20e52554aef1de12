// Faults, memory, the console, handles, configuration tables and variables.
#include "fake/machine.h"

#include "boot/chid.h"
#include "boot/efi-log.h"
#include "boot/firmware.h"

#include <algorithm>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <utility>

namespace corvane::fake {

namespace {

constexpr char RUBBISH = '\xa5';

machine *the_machine;

std::string subject_of(const bytes &protocol) {
    return protocol == guid_of<EFI_LOAD_FILE2_PROTOCOL>()     ? "LoadFile2"
           : protocol == guid_of<EFI_LOADED_IMAGE_PROTOCOL>() ? "LoadedImage"
           : protocol == guid_of<EFI_DEVICE_PATH_PROTOCOL>()  ? "DevicePath"
                                                              : "";
}

EFIAPI EFI_STATUS install_protocols(EFI_HANDLE *handle, ...) {
    FIRMWARE_CALL("InstallMultipleProtocolInterfaces");
    if (!*handle)
        *handle = m.new_handle();

    __builtin_ms_va_list args;
    __builtin_ms_va_start(args, handle);
    while (const auto *guid = __builtin_va_arg(args, const EFI_GUID *))
        (*m.find_handle(*handle))[le(*guid)] = __builtin_va_arg(args, const void *);
    __builtin_ms_va_end(args);
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS uninstall_protocols(EFI_HANDLE handle, ...) {
    FIRMWARE_CALL("UninstallMultipleProtocolInterfaces");
    machine::handle &protocols = *m.find_handle(handle);

    __builtin_ms_va_list args;
    __builtin_ms_va_start(args, handle);
    while (const auto *guid = __builtin_va_arg(args, const EFI_GUID *))
        if (protocols[le(*guid)] != __builtin_va_arg(args, const void *) || !protocols.erase(le(*guid)))
            misuse("uninstalling an interface that is not installed");
    __builtin_ms_va_end(args);

    if (protocols.empty())
        m.remove_handle(handle);
    return EFI_SUCCESS;
}

} // namespace

void misuse(const std::string &what) {
    fprintf(stderr, "fake firmware: %s\n", what.c_str());
    __sanitizer_print_stack_trace();
    abort();
}

bytes path_bytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
    bytes nodes;
    for (const auto *p = reinterpret_cast<const char *>(path); bytes_at(p, 4) != end_node();) {
        const auto length = get<uint16_t>(bytes_at(p, 4), 2);
        nodes.append(p, length);
        p += length;
    }
    return nodes;
}

machine::machine() {
    if (the_machine)
        misuse("two machines at once");
    the_machine = this;

    system_table = {.Hdr = {.Revision = 2 << 16 | 70},
                    .FirmwareVendor = u"Fake",
                    .FirmwareRevision = 3 << 16 | 5,
                    .ConOut = &text_output,
                    .RuntimeServices = &runtime_services,
                    .BootServices = &boot_services};
    set_up_memory();
    set_up_console();
    set_up_handles();
    set_up_variables();
    set_up_storage();
    set_up_images();
    boot_services.Hdr.HeaderSize = sizeof(boot_services);
    boot_services.Hdr.CRC32 = boot_services_checksum();

    // The stub's globals, as a fresh load would have them. The tables are set for tests that skip the entry point.
    max_log_level = LOG_INFO;
    shown_message_count = 0;
    assertion_in_progress = false;
    chid_smbios_cache = {};
    ST = &system_table;
    BS = &boot_services;
    RT = &runtime_services;
}

machine::~machine() {
    for (const auto &[address, _] : pool)
        free(pointer_to(address));
    for (const iovec mapping : mappings) {
        ASAN_UNPOISON_MEMORY_REGION(mapping.iov_base, mapping.iov_len);
        munmap(const_cast<void *>(mapping.iov_base), mapping.iov_len);
    }
    the_machine = nullptr;
    BS = nullptr;
}

machine &machine::current() {
    return *the_machine;
}

uint32_t machine::boot_services_checksum() const {
    return crc(patched(le(boot_services), {{16, le<uint32_t>(0)}}));
}

void machine::fail(const std::string &call, size_t nth, EFI_STATUS status) {
    faults.push_back({call, nth, status});
}

EFI_STATUS machine::enter(const std::string &call, const std::string &subject) {
    if (boot_services.Hdr.CRC32 != boot_services_checksum())
        misuse("the boot-services table has a wrong checksum");
    calls.push_back(subject.empty() ? call : call + " " + subject);

    EFI_STATUS status = calls.size() - 1 == failing_call ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    faults.remove_if([&](fault &f) {
        if (f.call != call && f.call != calls.back())
            return false;
        if (f.countdown <= 1)
            status = f.status;
        return f.countdown > 0 && --f.countdown == 0;
    });
    return status;
}

void *machine::allocate_pool(size_t size, EFI_MEMORY_TYPE type) {
    void *p = memset(malloc(size), RUBBISH, size);
    pool[address_of(p)] = {size, type};
    return p;
}

// Pages are never executable, which is how the kernel's entry is caught, and an inaccessible one follows them. They
// always begin at an odd page number: no better aligned than they must be, and the same in every run.
uint64_t machine::allocate_pages(size_t n_pages, EFI_MEMORY_TYPE type, uint64_t max_address) {
    const size_t size = n_pages * EFI_PAGE_SIZE;
    const size_t mapped_size = size + 2 * EFI_PAGE_SIZE;
    if (max_address <= UINT32_MAX && !has_low_memory)
        return 0;

    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    void *place = nullptr;
    if (max_address < 0x100000) {
        flags |= MAP_FIXED_NOREPLACE;
        place = pointer_to(max_address - mapped_size);
    } else if (max_address <= UINT32_MAX || prefers_low_memory)
        flags |= MAP_32BIT;

    void *mapping = mmap(place, mapped_size, PROT_NONE, flags, -1, 0);
    if (mapping == MAP_FAILED)
        return 0;
    mappings.push_back({mapping, mapped_size});

    const uint64_t address = address_of(mapping) | EFI_PAGE_SIZE;
    mprotect(pointer_to(address), size, PROT_READ | PROT_WRITE);
    memset(pointer_to(address), RUBBISH, size);
    pages[address] = {size, type};
    return address;
}

std::map<uint64_t, machine::block>::iterator machine::pages_at(uint64_t address) {
    auto run = pages.upper_bound(address);
    if (run == pages.begin())
        return pages.end();
    --run;
    return address < run->first + run->second.size ? run : pages.end();
}

void machine::free_pages(uint64_t address, size_t n_pages) {
    const uint64_t end = address + n_pages * EFI_PAGE_SIZE;
    const auto run = pages_at(address);
    if (run == pages.end() || address % EFI_PAGE_SIZE != 0 || end > run->first + run->second.size)
        misuse("freeing pages that are not allocated");

    const auto [start, was] = *run;
    pages.erase(run);
    if (start < address)
        pages[start] = {address - start, was.type};
    if (end < start + was.size)
        pages[end] = {start + was.size - end, was.type};
    ASAN_POISON_MEMORY_REGION(pointer_to(address), end - address);
}

iovec machine::hold(const bytes &data) {
    held.emplace_back(memcpy(malloc(data.size()), data.data(), data.size()), free);
    return {held.back().get(), data.size()};
}

const EFI_DEVICE_PATH_PROTOCOL *machine::hold_path(const bytes &nodes) {
    return static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(hold(nodes + end_node()).iov_base);
}

void machine::set_up_memory() {
    boot_services.AllocatePool = [](EFI_MEMORY_TYPE type, size_t size, void **ret) EFIAPI {
        FIRMWARE_CALL("AllocatePool", type == EfiLoaderData ? "" : "table");
        if (size > m.largest_allocation)
            return EFI_OUT_OF_RESOURCES;
        *ret = m.allocate_pool(size, type);
        return EFI_SUCCESS;
    };
    boot_services.FreePool = [](void *p) EFIAPI {
        const auto found = current().pool.find(address_of(p));
        if (found == current().pool.end())
            misuse("freeing a pool block that is not allocated");
        current().freed += bytes_at(p, found->second.size);
        found->second.excused = true;

        FIRMWARE_CALL("FreePool");
        m.pool.erase(found);
        free(p);
        return EFI_SUCCESS;
    };
    boot_services.AllocatePages = [](EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, size_t n, uint64_t *address) EFIAPI {
        FIRMWARE_CALL("AllocatePages", type == EfiACPIReclaimMemory ? "table" : "");
        if (n > m.largest_allocation / EFI_PAGE_SIZE)
            return EFI_OUT_OF_RESOURCES;
        *address = m.allocate_pages(n, type, how == AllocateMaxAddress ? *address : UINT64_MAX);
        if (type == EfiACPIReclaimMemory)
            m.last_table_pages = *address;
        return *address ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
    };
    boot_services.FreePages = [](uint64_t address, size_t n_pages) EFIAPI {
        machine &m = current();
        if (m.table(DEVICETREE_TABLE) == pointer_to(address))
            misuse("freeing the installed devicetree");
        if (const EFI_STATUS injected = m.enter("FreePages")) {
            m.pages_at(address)->second.excused = true;
            return injected;
        }
        m.free_pages(address, n_pages);
        return EFI_SUCCESS;
    };
    boot_services.CopyMem = [](void *to, const void *from, size_t n) EFIAPI {
        current().bytes_moved += n;
        memmove(to, from, n);
    };
    boot_services.SetMem = [](void *p, size_t n, uint8_t value) EFIAPI {
        current().bytes_moved += n;
        memset(p, value, n);
    };
}

void machine::set_up_console() {
    text_output.Mode = &text_mode;
    text_output.OutputString = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const char16_t *text) EFIAPI {
        FIRMWARE_CALL("OutputString");
        m.console += narrow(text);
        for (; *text; text++)
            m.text_mode.CursorColumn = *text == '\r' ? 0 : m.text_mode.CursorColumn + (*text != '\n');
        return EFI_SUCCESS;
    };
    text_output.SetAttribute = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, size_t attribute) EFIAPI {
        FIRMWARE_CALL("SetAttribute");
        char mark[20];
        m.console.append(mark, snprintf(mark, sizeof(mark), "{%02zx}", attribute));
        m.text_mode.Attribute = static_cast<int32_t>(attribute);
        return EFI_SUCCESS;
    };
    text_output.EnableCursor = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN visible) EFIAPI {
        FIRMWARE_CALL("EnableCursor");
        m.text_mode.CursorVisible = visible;
        return EFI_SUCCESS;
    };
    boot_services.Stall = [](size_t microseconds) EFIAPI {
        if (microseconds == 60'000'000) {
            current().stopped = true;
            throw halted{};
        }
        FIRMWARE_CALL("Stall");
        m.stalled += microseconds;
        return EFI_SUCCESS;
    };
}

std::vector<std::string> machine::messages() const {
    std::vector<std::string> lines;
    for (size_t at = 0; (at = console.find("}src/", at)) != std::string::npos;) {
        const size_t start = console.find('@', at) + 1;
        at = console.find("\r\n", start);
        lines.push_back(console.substr(start, at - start));
    }
    return lines;
}

machine::handle *machine::find_handle(EFI_HANDLE h) {
    for (handle &candidate : handles)
        if (&candidate == h)
            return &candidate;
    misuse("no such handle");
}

void machine::remove_handle(EFI_HANDLE h) {
    handles.remove_if([&](const handle &candidate) { return &candidate == h; });
}

EFI_HANDLE machine::add_device(const bytes &nodes) {
    EFI_HANDLE device = new_handle();
    (*find_handle(device))[guid_of<EFI_DEVICE_PATH_PROTOCOL>()] = hold_path(nodes);
    return device;
}

EFI_STATUS machine::locate_path(const bytes &protocol, const EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *ret) {
    const bytes wanted = path_bytes(*path);
    size_t best = 0;
    for (handle &h : handles) {
        const auto *own = protocol_on<EFI_DEVICE_PATH_PROTOCOL>(&h);
        if (own && h.contains(protocol) && wanted.starts_with(path_bytes(own)) && path_bytes(own).size() > best) {
            best = path_bytes(own).size();
            *ret = &h;
        }
    }
    *path = pointer_to<EFI_DEVICE_PATH_PROTOCOL>(address_of(*path) + best);
    return best ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS machine::set_table(const EFI_GUID &guid, const void *content) {
    const size_t n_removed = std::erase_if(tables, [&](const auto &entry) { return entry.VendorGuid == guid; });
    if (content)
        tables.push_back({guid, const_cast<void *>(content)});
    system_table.ConfigurationTable = tables.data();
    system_table.NumberOfTableEntries = tables.size();
    return content || n_removed ? EFI_SUCCESS : EFI_NOT_FOUND;
}

void *machine::table(const EFI_GUID &guid) const {
    const auto entry = std::find_if(tables.begin(), tables.end(), [&](const auto &e) { return e.VendorGuid == guid; });
    return entry == tables.end() ? nullptr : entry->VendorTable;
}

void machine::set_up_handles() {
    boot_services.HandleProtocol = [](EFI_HANDLE h, const EFI_GUID *guid, void **ret) EFIAPI {
        FIRMWARE_CALL("HandleProtocol", subject_of(le(*guid)));
        if (!m.find_handle(h)->contains(le(*guid)))
            return EFI_UNSUPPORTED;
        *ret = const_cast<void *>(m.find_handle(h)->at(le(*guid)));
        return EFI_SUCCESS;
    };
    boot_services.LocateProtocol = [](const EFI_GUID *guid, void *, void **ret) EFIAPI {
        FIRMWARE_CALL("LocateProtocol");
        for (const handle &h : m.handles)
            if (const auto found = h.find(le(*guid)); found != h.end()) {
                *ret = const_cast<void *>(found->second);
                return EFI_SUCCESS;
            }
        return EFI_NOT_FOUND;
    };
    boot_services.LocateDevicePath = [](const EFI_GUID *guid, const EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *ret)
                                         EFIAPI {
                                             FIRMWARE_CALL("LocateDevicePath");
                                             return m.locate_path(le(*guid), path, ret);
                                         };
    boot_services.InstallMultipleProtocolInterfaces = install_protocols;
    boot_services.UninstallMultipleProtocolInterfaces = uninstall_protocols;
    boot_services.InstallConfigurationTable = [](const EFI_GUID *guid, void *content) EFIAPI {
        FIRMWARE_CALL("InstallConfigurationTable");
        return m.set_table(*guid, content);
    };
}

void machine::set_up_variables() {
    runtime_services.GetVariable = [](const char16_t *name, const EFI_GUID *vendor, uint32_t *, size_t *size,
                                      void *data) EFIAPI {
        machine &m = current();
        std::optional<bytes> value;
        if (le(*vendor) == guid("8be4df61-93ca-11d2-aa0d-00e098032b8c") && narrow(name) == "SecureBoot")
            value = m.secure_boot_variable;
        if (*vendor == LOADER_VENDOR && m.variables.contains(narrow(name)))
            value = m.variables[narrow(name)];

        // The data arrives also when the call then fails.
        if (value && *size >= value->size())
            std::copy(value->begin(), value->end(), static_cast<char *>(data));
        if (const EFI_STATUS injected = m.enter("GetVariable", narrow(name)))
            return injected;

        if (!value)
            return EFI_NOT_FOUND;
        return std::exchange(*size, value->size()) < value->size() ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
    };
    runtime_services.SetVariable = [](const char16_t *name, const EFI_GUID *vendor, uint32_t attributes, size_t size,
                                      const void *data) EFIAPI {
        FIRMWARE_CALL("SetVariable", narrow(name));
        if (*vendor != LOADER_VENDOR || attributes != 6)
            misuse("writing a variable that is not a volatile one of the boot-loader interface");
        if (size > 0)
            m.variables[narrow(name)] = bytes_at(data, size);
        else
            m.variables.erase(narrow(name));
        return EFI_SUCCESS;
    };
    runtime_services.GetTime = [](EFI_TIME *time, void *) EFIAPI {
        FIRMWARE_CALL("GetTime");
        *time = NOW;
        return EFI_SUCCESS;
    };
    boot_services.GetNextMonotonicCount = [](uint64_t *count) EFIAPI {
        FIRMWARE_CALL("GetNextMonotonicCount");
        *count = MONOTONIC_COUNT;
        return EFI_SUCCESS;
    };
}

} // namespace corvane::fake
