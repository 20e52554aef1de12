#pragma once

namespace corvane {

// Whether the stub runs as an AMD SEV or Intel TDX guest, directly or under Hyper-V's isolation. The host of such a
// guest is not trusted.
bool confidential_vm_detected();

} // namespace corvane
