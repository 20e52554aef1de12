#include "boot/secure-boot.h"

#include "boot/efivars.h"
#include "fundamental/assertion.h"

namespace corvane {

namespace {

// The firmware gives its hooks no context, hence a global.
struct {
    EFI_SECURITY_ARCH_PROTOCOL *security;
    EFI_SECURITY2_ARCH_PROTOCOL *security2;
    decltype(security->FileAuthenticationState) original_hook;
    decltype(security2->FileAuthentication) original_hook2;
    security_validator validator;
    const void *validator_context;
} security_override;

EFIAPI EFI_STATUS security_hook(const EFI_SECURITY_ARCH_PROTOCOL * /*self*/, uint32_t authentication_status,
                                const EFI_DEVICE_PATH_PROTOCOL *file) {
    ASSERT(security_override.validator);
    ASSERT(security_override.security);
    ASSERT(security_override.original_hook);

    if (security_override.validator(security_override.validator_context, file, nullptr, 0))
        return EFI_SUCCESS;
    return security_override.original_hook(security_override.security, authentication_status, file);
}

EFIAPI EFI_STATUS security2_hook(const EFI_SECURITY2_ARCH_PROTOCOL * /*self*/, const EFI_DEVICE_PATH_PROTOCOL *path,
                                 const void *file_buffer, size_t file_size, BOOLEAN boot_policy) {
    ASSERT(security_override.validator);
    ASSERT(security_override.security2);
    ASSERT(security_override.original_hook2);

    if (security_override.validator(security_override.validator_context, path, file_buffer, file_size))
        return EFI_SUCCESS;
    return security_override.original_hook2(security_override.security2, path, file_buffer, file_size, boot_policy);
}

// The firmware keeps its own pointers to the two protocols, so their members are replaced in place.
void security_override_install(security_validator validator, const void *validator_context) {
    security_override = {.validator = validator, .validator_context = validator_context};

    if (locate_protocol(&security_override.security) == EFI_SUCCESS) {
        security_override.original_hook = security_override.security->FileAuthenticationState;
        security_override.security->FileAuthenticationState = security_hook;
    }
    if (locate_protocol(&security_override.security2) == EFI_SUCCESS) {
        security_override.original_hook2 = security_override.security2->FileAuthentication;
        security_override.security2->FileAuthentication = security2_hook;
    }
}

void security_override_uninstall() {
    if (security_override.original_hook)
        security_override.security->FileAuthenticationState = security_override.original_hook;
    if (security_override.original_hook2)
        security_override.security2->FileAuthentication = security_override.original_hook2;
}

} // namespace

bool secure_boot_active() {
    pool_ptr<uint8_t> value;
    size_t size = 0;
    return get_efivar_raw(EFI_GLOBAL_VARIABLE, u"SecureBoot", &value, &size) == EFI_SUCCESS && size > 0 &&
           value[0] != 0;
}

EFI_STATUS load_image(EFI_HANDLE parent, const EFI_DEVICE_PATH_PROTOCOL *path, iovec source,
                      security_validator validator, const void *validator_context, EFI_HANDLE *ret_image) {
    const auto load = [&] {
        return BS->LoadImage(/*BootPolicy=*/false, parent, path, source.iov_base, source.iov_len, ret_image);
    };
    if (!validator)
        return load();

    security_override_install(validator, validator_context);
    const scope_exit restore{security_override_uninstall};
    return load();
}

void unload_image(EFI_HANDLE image) {
    if (image)
        BS->UnloadImage(image);
}

} // namespace corvane
