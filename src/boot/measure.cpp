#include "boot/measure.h"

#include "boot/efi-log.h"
#include "boot/efi/cc-measurement.h"
#include "boot/efi/tcg2.h"
#include "boot/util.h"

namespace corvane {

namespace {

// Every event's data ends in its description with the NUL. Only a tagged event has something in front of that.
template <typename Event>
pool_ptr<Event> make_event(Event header, iovec tag, const char16_t *description) {
    const size_t description_size = string16_size(description);
    const size_t size = sizeof(Event) + tag.iov_len + description_size;
    header.Size = static_cast<uint32_t>(size);

    pool_ptr<Event> event = xmalloc_record<Event>(size);
    uint8_t *p = append_memory(event.get(), &header, sizeof(Event));
    p = append_memory(p, tag.iov_base, tag.iov_len);
    append_memory(p, description, description_size);
    return event;
}

template <typename Protocol, typename Event>
EFI_STATUS extend(Protocol *protocol, iovec data, const pool_ptr<Event> &event) {
    return protocol->HashLogExtendEvent(protocol, /*Flags=*/0, address_of(data.iov_base), data.iov_len, event.get());
}

// Null unless a TPM is really there: firmware may offer the protocol without one.
EFI_TCG2_PROTOCOL *tcg2_interface_check(EFI_TCG2_VERSION *ret_version = nullptr) {
    EFI_TCG2_PROTOCOL *tcg2 = nullptr;
    EFI_TCG2_BOOT_SERVICE_CAPABILITY capability{.Size = sizeof(capability)};
    if (locate_protocol(&tcg2) != EFI_SUCCESS || tcg2->GetCapability(tcg2, &capability) != EFI_SUCCESS)
        return nullptr;

    ASSERT_AS(capability.Size > 0, "capability.Size >= endoffsetof_field(EFI_TCG2_BOOT_SERVICE_CAPABILITY, Size)");
    if (capability.Size <= offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) || !capability.TPMPresentFlag)
        return nullptr;

    if (ret_version)
        *ret_version = capability.ProtocolVersion;
    return tcg2;
}

EFI_CC_MEASUREMENT_PROTOCOL *cc_interface_check() {
    EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
    EFI_CC_BOOT_SERVICE_CAPABILITY capability{.Size = sizeof(capability)};
    if (locate_protocol(&cc) != EFI_SUCCESS || cc->GetCapability(cc, &capability) != EFI_SUCCESS)
        return nullptr;
    return capability.SupportedEventLogs & EFI_CC_EVENT_LOG_FORMAT_TCG_2 ? cc : nullptr;
}

EFI_STATUS cc_measure_to_mr_and_ipl_event_log(EFI_CC_MEASUREMENT_PROTOCOL *cc, uint32_t pcrindex, iovec data,
                                              const char16_t *description) {
    ASSERT(description);

    uint32_t mr_index = 0;
    if (cc->MapPcrToMrIndex(cc, pcrindex, &mr_index) != EFI_SUCCESS)
        return EFI_NOT_FOUND;
    return extend(cc, data, make_event(EFI_CC_EVENT{.MrIndex = mr_index, .EventType = EV_IPL}, {}, description));
}

EFI_STATUS tpm2_measure_to_pcr_and_ipl_event_log(EFI_TCG2_PROTOCOL *tcg2, uint32_t pcrindex, iovec data,
                                                 const char16_t *description) {
    ASSERT(description);
    return extend(tcg2, data, make_event(EFI_TCG2_EVENT{.PCRIndex = pcrindex, .EventType = EV_IPL}, {}, description));
}

} // namespace

EFI_STATUS tpm_log_ipl_event(uint32_t pcrindex, iovec data, const char16_t *description, bool *ret_measured) {
    ASSERT(description || pcrindex == UINT32_MAX);

    bool measured = false;
    EFI_STATUS cc_status = EFI_SUCCESS;
    if (pcrindex != UINT32_MAX) {
        if (EFI_CC_MEASUREMENT_PROTOCOL *cc = cc_interface_check()) {
            cc_status = cc_measure_to_mr_and_ipl_event_log(cc, pcrindex, data, description);
            if (extend_failed(cc_status))
                return cc_status;
            measured = true;
        }
        if (EFI_TCG2_PROTOCOL *tcg2 = tcg2_interface_check()) {
            const EFI_STATUS err = tpm2_measure_to_pcr_and_ipl_event_log(tcg2, pcrindex, data, description);
            if (err != EFI_SUCCESS)
                return err;
            measured = true;
        }
    }
    if (cc_status != EFI_SUCCESS)
        return cc_status;

    if (ret_measured)
        *ret_measured = measured;
    return EFI_SUCCESS;
}

EFI_STATUS tpm_log_tagged_event(uint32_t pcrindex, iovec data, uint32_t event_id, const char16_t *description,
                                bool *ret_measured) {
    ASSERT(description || pcrindex == UINT32_MAX);

    EFI_TCG2_PROTOCOL *tcg2 = tcg2_interface_check();
    if (!tcg2 || pcrindex == UINT32_MAX) {
        *ret_measured = false;
        return EFI_SUCCESS;
    }

    const EFI_TCG2_EVENT header{.PCRIndex = pcrindex, .EventType = EV_EVENT_TAG};
    const TCG_PCClientTaggedEvent tag{event_id, static_cast<uint32_t>(string16_size(description))};
    const EFI_STATUS err = extend(tcg2, data, make_event(header, {&tag, sizeof(tag)}, description));
    if (err == EFI_SUCCESS)
        *ret_measured = true;
    return err;
}

EFI_STATUS tpm_log_load_options(const char16_t *cmdline, bool *ret_measured) {
    const EFI_STATUS err =
        tpm_log_ipl_event(PCR_KERNEL_PARAMETERS, {cmdline, string16_size(cmdline)}, cmdline, ret_measured);
    if (err != EFI_SUCCESS)
        return log_error(err, "Unable to add load options (i.e. kernel command) line measurement to PCR %i: %m",
                         PCR_KERNEL_PARAMETERS);
    return EFI_SUCCESS;
}

uint32_t tpm_get_active_pcr_banks() {
    EFI_TCG2_VERSION version{};
    EFI_TCG2_PROTOCOL *tcg2 = tcg2_interface_check(&version);
    if (!tcg2)
        return 0;

    if (version.Major == 0 || (version.Major == 1 && version.Minor == 0)) {
        log_debug(EFI_SUCCESS, "TCG protocol too old for GetActivePcrBanks(), returning wildcard bank information.");
        return UINT32_MAX;
    }

    uint32_t banks = 0;
    const EFI_STATUS err = tcg2->GetActivePcrBanks(tcg2, &banks);
    if (err != EFI_SUCCESS) {
        log_warning(err, "Failed to get TPM2 active PCR banks, assuming none: %m");
        return 0;
    }
    return banks;
}

} // namespace corvane
