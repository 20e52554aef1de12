// Measured boot: events for the TPM and for the registers of a confidential guest. The firmware does the hashing.
//
// Each routine sets `*ret_measured` to whether some device took the event and logged it; having none is no error.
// After any status but EFI_SUCCESS it is as it was, so callers preset it to false.
#pragma once

#include "boot/efi/base.h"
#include "fundamental/iovec.h"

namespace corvane {

constexpr uint32_t PCR_KERNEL_IMAGE = 11;
constexpr uint32_t PCR_KERNEL_PARAMETERS = 12;
constexpr uint32_t PCR_SYSTEM_EXTENSIONS = 13;

constexpr uint32_t PROFILE_TAGGED_EVENT_ID = 0x13aed6db;
constexpr uint32_t DTB_ADDON_TAGGED_EVENT_ID = 0x6c46f751;
constexpr uint32_t UCODE_ADDON_TAGGED_EVENT_ID = 0xdac08e1a;
constexpr uint32_t INITRD_ADDON_TAGGED_EVENT_ID = 0x49dffe0f;

// Whether a status of the routines below means that a register may lack the event.
//
// A firmware whose event log is full extends the register all the same, and only then answers EFI_VOLUME_FULL. Anyone
// who can write to the boot volume can fill the log. So what was extended has to reach the kernel: left out, it would
// be missing from a boot whose PCRs are those of a complete one.
constexpr bool extend_failed(EFI_STATUS status) {
    return status != EFI_SUCCESS && status != EFI_VOLUME_FULL;
}

// An EV_IPL event, first for the confidential-computing register that stands for the PCR, then for the TPM.
// EFI_VOLUME_FULL if each has been extended, but a log had no room. PCR UINT32_MAX means not to measure.
// `ret_measured` may be null.
EFI_STATUS tpm_log_ipl_event(uint32_t pcrindex, iovec data, const char16_t *description, bool *ret_measured);

// An EV_EVENT_TAG event, for the TPM only.
EFI_STATUS tpm_log_tagged_event(uint32_t pcrindex, iovec data, uint32_t event_id, const char16_t *description,
                                bool *ret_measured);

// Command-line text with its NUL, as an EV_IPL event in PCR 12. A failure is logged.
EFI_STATUS tpm_log_load_options(const char16_t *cmdline, bool *ret_measured);

// A bit for each hash algorithm in use: 0 without a TPM, all ones if the firmware is too old to say.
uint32_t tpm_get_active_pcr_banks();

} // namespace corvane
