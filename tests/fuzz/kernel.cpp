// The kernel's headers, on all three ways. The last byte chooses the machine, and the rest is the kernel.
#include "fuzz/harness.h"

#include "boot/linux.h"

namespace corvane::fake {

std::vector<bytes> fuzz_seeds() {
    const bytes kernel = kernel_file(compat_record(2, 8, 0, 0) + compat_record(1, 8, 0x8664, 0x1004));
    const bytes foreign = patched(kernel, {{PE_MACHINE, le<uint16_t>(0)}});
    const bytes old = patched(kernel, {{PE_IMAGE_VERSION, le<uint16_t>(0)}}).substr(0, 0x1000);

    // A small one too, in which most mutations hit the headers.
    const bytes small =
        patched(kernel, {{PE_N_SECTIONS, "\1"}, {section_header(0, RAW_POINTER), le<uint32_t>(0)}}).substr(0, 0x180);
    return {kernel + '\1', kernel + '\2', foreign + '\2', old + '\0', old + '\4', small + '\1'};
}

void fuzz_one(machine &m, const bytes &input) {
    if (input.size() < 2)
        return;
    if (input.back() & 1)
        m.add_memory_attributes();
    if (input.back() & 2)
        prepare_way(m, way::firmware_loader);
    m.prefers_low_memory = input.back() & 4;

    const bytes kernel = input.substr(0, input.size() - 1);
    const uint64_t linux_section = address_of(m.load_stub(pe_file({{".linux", kernel}})).ImageBase) + 0x1000;
    const EFI_STATUS status =
        linux_exec(m.stub_handle, u"quiet", {pointer_to(linux_section), kernel.size()}, m.hold("initrd"));

    require(status != EFI_SUCCESS, "a failure was reported as success");
    if (m.kernel && m.kernel->started_by == way::handover) {
        const uint64_t start = m.prefers_low_memory ? linux_section : m.kernel->base;
        require(m.kernel->entry - start < kernel.size(), "the handover entry lies outside the kernel");
    }
}

} // namespace corvane::fake
