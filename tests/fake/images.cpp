// Loading and starting images, the security protocols, shim, and the kernel.
#include "fake/machine.h"

#include "boot/stub/stub.h"

#include <csignal>
#include <sanitizer/asan_interface.h>

namespace corvane::fake {

namespace {

// ---- The kernel ----

EFI_HANDLE find_initrd_provider(machine &m) {
    // A local, because locate_path gets its address and moves it past the nodes that matched. If
    // nothing matches, provider stays null, which both callers read as "no initrd offered".
    const auto *path = m.hold_path(path_node(4, 3, from_hex("27e46855fc683d4fac74ca555231cc68")));
    EFI_HANDLE provider = nullptr;
    m.locate_path(guid_of<EFI_LOAD_FILE2_PROTOCOL>(), &path, &provider);
    return provider;
}

// No provider gives an empty optional; a provider with something to give yields its bytes. Tests
// can thus tell a missing initrd from one that was passed.
std::optional<bytes> pull_initrd(machine &m) {
    EFI_HANDLE provider = find_initrd_provider(m);
    if (!provider)
        return {};

    auto *loader = m.protocol_on<EFI_LOAD_FILE2_PROTOCOL>(provider);
    size_t size = 0;
    // LoadFile takes two calls: with a null buffer it must refuse with EFI_BUFFER_TOO_SMALL and
    // set the size, and only then is it asked for the data. Success at this point counts as misuse
    // too.
    if (loader->LoadFile(loader, &END_ENTIRE_NODE, false, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
        misuse("the initrd's size was not told");
    bytes initrd(size, 0);
    if (loader->LoadFile(loader, &END_ENTIRE_NODE, false, &size, initrd.data()) != EFI_SUCCESS)
        misuse("the initrd was not given");
    return initrd;
}

void record_kernel(machine &m, kernel_view view) {
    // A devicetree header holds its total size big-endian at offset 4, so eight bytes are read
    // first to learn how many to copy. Bytes 00 00 01 00 load as 0x00010000 and swap to 0x100,
    // giving 256 bytes.
    if (const void *dtb = m.table(DEVICETREE_TABLE))
        view.devicetree = bytes_at(dtb, __builtin_bswap32(get<uint32_t>(bytes_at(dtb, 8), 4)));
    // The entry must lie in a block of m.pages, since the iterator is used unchecked. The maps and
    // counter below are copied as they stand at entry, before in_kernel can change them.
    view.base = m.pages_at(view.entry)->first;
    view.read_only = m.read_only;
    view.executable = m.executable;
    view.stalled = m.stalled;
    m.kernel = view;
}

// The kernel may leave by Exit, which runs no destructor. So neither this routine nor its callers hold memory.
EFI_STATUS run_kernel(machine &m) {
    if (m.in_kernel)
        m.in_kernel();
    // A set kernel_returns goes back to the caller as the kernel's own status. Otherwise the throw
    // unwinds through the stub to machine::start, which then returns nothing.
    if (m.kernel_returns)
        return *m.kernel_returns;
    m.stopped = true;
    throw kernel_running{};
}

kernel_view view_of_pe_kernel(machine &m, way started_by, uint64_t entry, EFI_HANDLE handle) {
    const auto &image = *m.protocol_on<EFI_LOADED_IMAGE_PROTOCOL>(handle);
    // The base itself is refused as well, as the headers lie there. With a base of 0x10000 and a
    // size of 0x3000, entries from 0x10001 to 0x12fff pass.
    if (entry <= address_of(image.ImageBase) || entry >= address_of(image.ImageBase) + image.ImageSize)
        misuse("the entry point lies outside the kernel");

    kernel_view view{.started_by = started_by, .entry = entry, .image = image, .file_path = path_bytes(image.FilePath)};
    // Only the stub's own loader fills its memory without gaps that ASan guards. An image from
    // map_image is poisoned between its sections, so copying all of it would be reported as an
    // error.
    if (started_by == way::own_loader)
        view.memory = bytes_at(image.ImageBase, image.ImageSize);
    if (image.LoadOptions) {
        const std::u16string options = static_cast<const char16_t *>(image.LoadOptions);
        // The size is in bytes and includes the terminator: "a=b" needs 2 * (3 + 1) = 8.
        if (image.LoadOptionsSize != 2 * (options.size() + 1))
            misuse("the load options have the wrong size");
        view.cmdline = narrow(options);
    }
    view.initrd = pull_initrd(m);
    return view;
}

kernel_view view_of_handover(uint64_t entry, const void *params) {
    kernel_view view{.started_by = way::handover,
                     .entry = entry,
                     .boot_params = bytes_at(params, 4096),
                     .boot_params_address = address_of(params)};
    // Joins a 64-bit value from two 32-bit halves that lie apart in the boot parameters. A low
    // half of 0x7e001000 and a high half of 1 give 0x17e001000.
    const auto field = [&](size_t low, size_t high) {
        return uint64_t{get<uint32_t>(view.boot_params, high)} << 32 | get<uint32_t>(view.boot_params, low);
    };
    // A zero address means that nothing was passed and leaves the optional empty. The command line
    // here is 8-bit text, unlike the UTF-16 load options of a PE kernel.
    if (field(0x228, 0xc8))
        view.cmdline = pointer_to<char>(field(0x228, 0xc8));
    if (field(0x218, 0xc0))
        view.initrd = bytes_at(pointer_to(field(0x218, 0xc0)), field(0x21c, 0xc4));
    return view;
}

EFI_STATUS enter_pe_kernel(way started_by, uint64_t entry, EFI_HANDLE handle) {
    machine &m = machine::current();
    // The view is a temporary that dies at the end of this statement, so it is gone before
    // run_kernel, which may not return.
    record_kernel(m, view_of_pe_kernel(m, started_by, entry, handle));
    return run_kernel(m);
}

// No page of the machine is executable, so a jump into one faults, whatever it holds. The handler sends the
// processor to one of the two routines below instead, with the arguments and the return address as they are.
uint64_t trapped_entry;
// The handler that was there before on_fault. It gets the faults that are not kernel entries, and
// once filled it tells set_up_images that on_fault is installed.
struct sigaction next_handler;

EFIAPI EFI_STATUS on_pe_entry(EFI_HANDLE handle, EFI_SYSTEM_TABLE *) {
    // The stub's own loader enters the kernel under the stub's handle; any other handle means the
    // compat entry.
    return enter_pe_kernel(handle == machine::current().stub_handle ? way::own_loader : way::compat_entry,
                           trapped_entry, handle);
}

EFI_STATUS on_handover_entry(EFI_HANDLE handle, EFI_SYSTEM_TABLE *system_table, const void *params) {
    machine &m = machine::current();
    // A handover passes the initrd in the boot parameters, so a provider that is still installed
    // counts as misuse.
    if (handle != m.stub_handle || system_table != &m.system_table || find_initrd_provider(m))
        misuse("a bad handover");

    record_kernel(m, view_of_handover(trapped_entry, params));
    return run_kernel(m);
}

void on_fault(int signal, siginfo_t *info, void *context) {
    machine &m = machine::current();
    // These are the saved registers, which are restored when the handler returns. Changing RIP
    // here therefore resumes execution in another routine.
    greg_t *registers = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
    trapped_entry = registers[REG_RIP];

    // A jump to a non-executable page faults with RIP already at the target. An RIP outside the
    // machine's pages is an ordinary crash and goes to the earlier handler.
    if (m.pages_at(trapped_entry) == m.pages.end())
        next_handler.sa_sigaction(signal, info, context);
    else if (pointer_to<EFI_SYSTEM_TABLE>(registers[REG_RDX]) == &m.system_table)
        registers[REG_RIP] = reinterpret_cast<greg_t>(on_pe_entry);
    else
        registers[REG_RIP] = reinterpret_cast<greg_t>(on_handover_entry);
}

// ---- The loader ----

EFI_STATUS judge(const void *data, size_t size) {
    const machine &m = machine::current();
    // An absent variable compares unequal, so only a value of exactly one byte 1 enforces
    // signatures.
    const bool enforcing = m.secure_boot_variable == "\1";
    return !enforcing || contains(bytes_at(data, size), SIGNED_FOR_FIRMWARE) ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

const file *file_at(machine &m, const EFI_DEVICE_PATH_PROTOCOL *path) {
    EFI_HANDLE device = nullptr;
    if (m.locate_path(guid_of<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(), &path, &device) != EFI_SUCCESS)
        return nullptr;
    // locate_path has moved path on to the file node. Its first 4 bytes are the node's header and
    // the UTF-16 name follows; the held copy stays valid for the machine's lifetime.
    const iovec name = m.hold(path_bytes(path).substr(4));
    return m.protocol_on<volume>(device)->root.find(static_cast<const char16_t *>(name.iov_base));
}

EFIAPI EFI_STATUS judge_path(const EFI_SECURITY_ARCH_PROTOCOL *, uint32_t, const EFI_DEVICE_PATH_PROTOCOL *path) {
    const file *node = file_at(machine::current(), path);
    // A file that is not found is judged as empty data: refused when enforcing, accepted
    // otherwise.
    return node ? judge(node->contents.data(), node->contents.size()) : judge(nullptr, 0);
}

EFIAPI EFI_STATUS judge_bytes(const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *, const void *data,
                              size_t size, BOOLEAN) {
    return judge(data, size);
}

// As lenient as a loader can be: what does not fit is left out. Only headers and sections may be read afterwards.
EFI_HANDLE map_image(machine &m, const bytes &pe, const EFI_DEVICE_PATH_PROTOCOL *path) {
    const size_t size = pe.size() > PE_SECTION_TABLE ? get<uint32_t>(pe, PE_IMAGE_SIZE) : 0;
    if (!pe.starts_with("MZ") || size == 0 || size > m.largest_allocation)
        return nullptr;

    const uint64_t base = m.allocate_pages(divide_round_up(size, EFI_PAGE_SIZE), EfiLoaderCode, UINT64_MAX);
    m.pages[base].excused = true;
    // The whole block is poisoned first; place then opens just the ranges it fills, so a read
    // between sections is caught.
    ASAN_POISON_MEMORY_REGION(pointer_to(base), m.pages[base].size);

    const auto place = [&](size_t address, size_t length, size_t offset, size_t stored) {
        if (address + length > size)
            return;
        ASAN_UNPOISON_MEMORY_REGION(pointer_to(base + address), length);
        memset(pointer_to(base + address), 0, length);
        // The memset has zeroed what the file does not supply: a length of 0x1800 with 0x1000
        // stored ends in 0x800 zeros. The offset is clamped because copy throws when it starts
        // past the end.
        pe.copy(pointer_to<char>(base + address), std::min(length, stored), std::min(offset, pe.size()));
    };
    // section_header(i + 1, 0) is where header i ends, so a table that is cut off stops the loop
    // before a partial header is read.
    for (size_t i = 0; i < get<uint16_t>(pe, PE_N_SECTIONS) && section_header(i + 1, 0) <= pe.size(); i++)
        place(get<uint32_t>(pe, section_header(i, VIRTUAL_ADDRESS)), get<uint32_t>(pe, section_header(i, VIRTUAL_SIZE)),
              get<uint32_t>(pe, section_header(i, RAW_POINTER)), get<uint32_t>(pe, section_header(i, RAW_SIZE)));
    // Placed last, so the headers win over a section that overlaps the first page. start_image
    // reads them from there.
    place(0, std::min(size, EFI_PAGE_SIZE), 0, EFI_PAGE_SIZE);

    EFI_HANDLE handle = m.new_handle();
    m.install(EFI_LOADED_IMAGE_PROTOCOL{.SystemTable = &m.system_table,
                                        .FilePath = m.hold_path(path_bytes(path)),
                                        .ImageBase = pointer_to(base),
                                        .ImageSize = size},
              handle);
    return handle;
}

// Like real firmware, it hands back an image that it refuses to start.
EFIAPI EFI_STATUS load_image(BOOLEAN, EFI_HANDLE parent, const EFI_DEVICE_PATH_PROTOCOL *path, const void *data,
                             size_t size, EFI_HANDLE *ret) {
    FIRMWARE_CALL("LoadImage");
    if (parent != m.stub_handle || m.loaded_images.size() > 0)
        misuse("loading an image under the wrong parent, or beside another");
    if (!data) {
        const file *node = file_at(m, path);
        if (!node)
            return EFI_NOT_FOUND;
        data = node->contents.data();
        size = node->contents.size();
    }
    if (m.on_load_image)
        m.on_load_image(path, {data, size});

    EFI_STATUS verdict = EFI_SUCCESS;
    // Without shim's loader both protocols must agree, and the second is asked only if the first
    // accepts. Calling through the pointers lets hooks that the stub has put there take effect.
    if (!m.has_shim_loader)
        verdict = m.security2->FileAuthentication(m.security2, path, data, size, false);
    if (!m.has_shim_loader && verdict == EFI_SUCCESS)
        verdict = m.security->FileAuthenticationState(m.security, 0, path);

    *ret = map_image(m, bytes_at(data, size), path);
    if (!*ret)
        return EFI_UNSUPPORTED;
    // Recorded even when the verdict is a refusal, so the caller still has to unload the image.
    m.loaded_images.insert(*ret);
    return verdict;
}

EFIAPI EFI_STATUS start_image(EFI_HANDLE handle, size_t *, char16_t **) {
    FIRMWARE_CALL("StartImage");
    const auto &image = *m.protocol_on<EFI_LOADED_IMAGE_PROTOCOL>(handle);
    const bytes headers = bytes_at(image.ImageBase, std::min(image.ImageSize, EFI_PAGE_SIZE));
    // The other PE_ constants are fixed offsets, so the PE header must start exactly at
    // PE_SIGNATURE.
    if (headers.size() < PE_SECTION_TABLE || get<uint32_t>(headers, PE_LFANEW) != PE_SIGNATURE)
        return EFI_LOAD_ERROR;
    if (get<uint16_t>(headers, PE_MACHINE) != 0x8664)
        return EFI_UNSUPPORTED;
    return enter_pe_kernel(way::firmware_loader, address_of(image.ImageBase) + get<uint32_t>(headers, PE_ENTRY),
                           handle);
}

EFIAPI EFI_STATUS unload_image(EFI_HANDLE handle) {
    // Erased before the call can be made to fail, so an injected failure does not leave the image
    // listed as loaded. A second unload aborts the test.
    if (!machine::current().loaded_images.erase(handle))
        misuse("unloading an image that is not loaded");

    FIRMWARE_CALL("UnloadImage");
    const auto &image = *m.protocol_on<EFI_LOADED_IMAGE_PROTOCOL>(handle);
    m.free_pages(address_of(image.ImageBase), divide_round_up(image.ImageSize, EFI_PAGE_SIZE));
    m.remove_handle(handle);
    return EFI_SUCCESS;
}

EFI_STATUS lock_verify(const void *data, uint32_t size) {
    FIRMWARE_CALL("Verify");
    // Unlike judge, this asks for shim's mark whether or not Secure Boot is enforcing.
    return contains(bytes_at(data, size), SIGNED_FOR_SHIM) ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

} // namespace

void machine::set_up_images() {
    security = &install(EFI_SECURITY_ARCH_PROTOCOL{judge_path});
    security2 = &install(EFI_SECURITY2_ARCH_PROTOCOL{judge_bytes});
    boot_services.LoadImage = load_image;
    boot_services.StartImage = start_image;
    boot_services.UnloadImage = unload_image;
    // Records the attempt and refuses it, so control comes back to the caller.
    boot_services.Exit = [](EFI_HANDLE image, EFI_STATUS status, size_t, char16_t *) EFIAPI {
        current().exits.emplace_back(image, status);
        return EFI_INVALID_PARAMETER;
    };

    // Signal handlers belong to the process, not to a machine. Installing twice would save
    // on_fault as its own successor, and a real crash would then recurse.
    if (!next_handler.sa_sigaction) {
        struct sigaction action = {};
        action.sa_sigaction = on_fault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigaction(SIGSEGV, &action, &next_handler);
    }
}

void machine::add_shim_lock() {
    install(SHIM_LOCK{lock_verify});
}

void machine::add_shim_loader() {
    add_shim_lock();
    // Its members are zero; it is there to be found, while has_shim_loader makes load_image skip
    // the security protocols.
    install(SHIM_IMAGE_LOADER{});
    has_shim_loader = true;
}

EFI_LOADED_IMAGE_PROTOCOL &machine::load_stub(const bytes &pe) {
    // The stub is not entered in loaded_images, or load_image would take it for another loaded
    // image and abort.
    stub_handle = map_image(*this, pe, hold_path(file_node("\\EFI\\Linux\\test.efi")));
    stub = protocol_on<EFI_LOADED_IMAGE_PROTOCOL>(stub_handle);
    stub->DeviceHandle = boot_device;
    return *stub;
}

void machine::set_load_options(const bytes &options) {
    // Needs load_stub first, as stub is null until then. The bytes are passed as they are, with no
    // terminator added.
    stub->LoadOptions = hold(options).iov_base;
    stub->LoadOptionsSize = options.size();
}

void machine::set_shell_arguments(const std::vector<std::string> &arguments) {
    bytes argv;
    // Builds the argv array as raw bytes, one pointer per argument. Strings and array are both
    // held, since the protocol keeps only pointers.
    for (const std::string &argument : arguments)
        argv += le(hold(utf16(argument)).iov_base);
    install(EFI_SHELL_PARAMETERS_PROTOCOL{static_cast<const char16_t *const *>(hold(argv).iov_base), arguments.size()},
            stub_handle);
}

std::optional<EFI_STATUS> machine::start() {
    // Taken just before the stub runs, so changes that a test makes earlier do not count as the
    // stub's. leftovers compares against both copies.
    stub_as_loaded = le(*stub);
    boot_services_at_start = le(boot_services);
    try {
        return stub_entry_point(stub_handle, &system_table);
    } catch (kernel_running) {
        return {};
    }
}

std::optional<EFI_STATUS> machine::boot(const sections &list) {
    load_stub(pe_file(list));
    return start();
}

std::vector<std::string> machine::leftovers() const {
    std::vector<std::string> found;
    const auto note = [&](bool is_left, const std::string &what) {
        if (is_left)
            found.push_back(what);
    };

    for (const auto &[address, b] : pool)
        note(!b.excused && pointer_to(address) != table(SEED_TABLE), "a pool block");
    // Pages of EfiACPIReclaimMemory are reported only if they are the ones at last_table_pages.
    for (const auto &[address, b] : pages) {
        // A devicetree that a later one has replaced is meant to stay.
        const bool stays = b.type == EfiACPIReclaimMemory && address != last_table_pages;
        note(!b.excused && !stays, "pages");
    }
    for (const handle &h : handles)
        note(h.contains(guid_of<EFI_LOAD_FILE2_PROTOCOL>()), "the initrd device");

    note(!open_files.empty(), "an open file");
    note(!loaded_images.empty(), "a loaded image");
    note(!read_only.empty() || !executable.empty(), "memory attributes");
    // A hook shows as a function pointer that is no longer the one set_up_images installed.
    note(security->FileAuthenticationState != judge_path || security2->FileAuthentication != judge_bytes, "a hook");
    // An empty copy means that start has not run, so there is nothing to compare.
    note(!stub_as_loaded.empty() && stub_as_loaded != le(*stub), "the patched loaded image");
    note(!boot_services_at_start.empty() && boot_services_at_start != le(boot_services), "the patched boot services");
    return found;
}

} // namespace corvane::fake
