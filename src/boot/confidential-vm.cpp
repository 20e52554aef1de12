#include "boot/confidential-vm.h"

#include "boot/cpu.h"
#include "boot/efi-string.h"

namespace corvane {

namespace {

constexpr uint32_t LEAF_VENDOR = 0;
constexpr uint32_t LEAF_FEATURES = 1;
constexpr uint32_t LEAF_TDX = 0x21;
constexpr uint32_t LEAF_HYPERVISOR_VENDOR = 0x40000000;
constexpr uint32_t LEAF_HYPERV_PRIVILEGES = 0x40000003;
constexpr uint32_t LEAF_HYPERV_ISOLATION = 0x4000000c;
constexpr uint32_t LEAF_EXTENDED_MAXIMUM = 0x80000000;
constexpr uint32_t LEAF_AMD_MEMORY_ENCRYPTION = 0x8000001f;

constexpr uint32_t FEATURE_HYPERVISOR = 1U << 31;
constexpr uint32_t AMD_SEV_SUPPORTED = 1U << 1;

constexpr uint32_t SEV_STATUS = 0xc0010131;
constexpr uint64_t SEV_STATUS_ANY_ACTIVE = 0b111; // SEV, SEV-ES, SEV-SNP

constexpr uint32_t HYPERV_PRIVILEGE_CPU_MANAGEMENT = 1U << 12;
constexpr uint32_t HYPERV_PRIVILEGE_ISOLATION = 1U << 22;
constexpr uint32_t HYPERV_ISOLATION_SNP = 2;
constexpr uint32_t HYPERV_ISOLATION_TDX = 3;

bool registers_spell(uint32_t first, uint32_t second, uint32_t third, const char (&signature)[13]) {
    const uint32_t registers[] = {first, second, third};
    return compare_memory(registers, signature, sizeof(registers)) == 0;
}

bool hyperv_isolation_detected(uint32_t isolation_type) {
    const cpuid_result vendor = cpuid(LEAF_HYPERVISOR_VENDOR);
    if (vendor.eax < 0x40000005 || vendor.eax > 0x4000ffff ||
        !registers_spell(vendor.ebx, vendor.ecx, vendor.edx, "Microsoft Hv"))
        return false;

    // A partition that manages the processors is the host's own, not a guest.
    const uint32_t privileges = cpuid(LEAF_HYPERV_PRIVILEGES).ebx;
    if (!(privileges & HYPERV_PRIVILEGE_ISOLATION) || (privileges & HYPERV_PRIVILEGE_CPU_MANAGEMENT))
        return false;

    return (cpuid(LEAF_HYPERV_ISOLATION).ebx & 0xf) == isolation_type;
}

bool sev_detected() {
    if (cpuid(LEAF_EXTENDED_MAXIMUM).eax < LEAF_AMD_MEMORY_ENCRYPTION)
        return false;

    // The register exists only where SEV is announced.
    if (cpuid(LEAF_AMD_MEMORY_ENCRYPTION).eax & AMD_SEV_SUPPORTED)
        return (read_msr(SEV_STATUS) & SEV_STATUS_ANY_ACTIVE) != 0;
    return hyperv_isolation_detected(HYPERV_ISOLATION_SNP);
}

bool tdx_detected() {
    // This is the extended maximum, so the TDX leaf is read even where the basic maximum lies below it.
    if (cpuid(LEAF_EXTENDED_MAXIMUM).eax < LEAF_TDX)
        return false;

    const cpuid_result tdx = cpuid(LEAF_TDX);
    return registers_spell(tdx.ebx, tdx.edx, tdx.ecx, "IntelTDX    ") ||
           hyperv_isolation_detected(HYPERV_ISOLATION_TDX);
}

} // namespace

bool confidential_vm_detected() {
    const cpuid_result vendor = cpuid(LEAF_VENDOR);
    if (vendor.eax < LEAF_FEATURES || !(cpuid(LEAF_FEATURES).ecx & FEATURE_HYPERVISOR))
        return false;

    if (registers_spell(vendor.ebx, vendor.edx, vendor.ecx, "AuthenticAMD"))
        return sev_detected();
    if (registers_spell(vendor.ebx, vendor.edx, vendor.ecx, "GenuineIntel"))
        return tdx_detected();
    return false;
}

} // namespace corvane
