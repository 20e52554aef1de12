#include "boot/kernel-exit.h"

#include "boot/util.h"

namespace corvane {

// All that a caller may rely on after a call, in the System V convention. The two routines use that one because it
// preserves no vector register. (The compiler's __builtin_setjmp gets the frame pointer wrong on this target.)
struct resume_point {
    uint64_t rbx, rbp, r12, r13, r14, r15, rsp, rip;
};

// Returns false; and once more, with true, when `resume_at` is called for that point.
extern "C" [[gnu::sysv_abi, gnu::returns_twice]] bool mark_resume_point(resume_point *ret_point);
extern "C" [[gnu::sysv_abi, noreturn]] void resume_at(const resume_point *point);

asm(R"(
    .text
mark_resume_point:
    mov %rbx,  0(%rdi)
    mov %rbp,  8(%rdi)
    mov %r12, 16(%rdi)
    mov %r13, 24(%rdi)
    mov %r14, 32(%rdi)
    mov %r15, 40(%rdi)
    lea 8(%rsp), %rax   # the stack pointer as it is after the return
    mov %rax, 48(%rdi)
    mov (%rsp), %rax    # the return address
    mov %rax, 56(%rdi)
    mov $0, %eax
    ret

resume_at:
    mov  0(%rdi), %rbx
    mov  8(%rdi), %rbp
    mov 16(%rdi), %r12
    mov 24(%rdi), %r13
    mov 32(%rdi), %r14
    mov 40(%rdi), %r15
    mov 48(%rdi), %rsp
    mov $1, %eax
    jmp *56(%rdi)
)");

namespace {

// Exit is given no context, hence a global.
struct {
    EFI_HANDLE image;
    decltype(BS->Exit) previous_exit;
    resume_point after_kernel;
    EFI_STATUS status;
} exit_override;

EFIAPI EFI_STATUS exit_hook(EFI_HANDLE image, EFI_STATUS status, size_t data_size, char16_t *data) {
    if (image != exit_override.image)
        return exit_override.previous_exit(image, status, data_size, data);

    // The data is a pool block for whoever started the image, and a return has no way to pass it on.
    free_pool(data);
    exit_override.status = status;
    resume_at(&exit_override.after_kernel);
}

// Works on a copy, so that the real table is never without a valid checksum while the firmware is called.
EFI_STATUS checksum_with_hook(uint32_t *ret_crc) {
    const size_t size = BS->Hdr.HeaderSize;
    const auto copy = xmalloc_record<EFI_BOOT_SERVICES>(max(size, sizeof(EFI_BOOT_SERVICES)));
    copy_memory(copy.get(), BS, size);
    copy->Exit = exit_hook;
    copy->Hdr.CRC32 = 0;
    return BS->CalculateCrc32(copy.get(), size, ret_crc);
}

void set_exit(decltype(BS->Exit) routine, uint32_t table_crc) {
    BS->Exit = routine;
    BS->Hdr.CRC32 = table_crc;
}

} // namespace

EFI_STATUS call_catching_exit(EFI_HANDLE image, EFI_STATUS (*enter_kernel)(const void *context), const void *context) {
    // The hook only serves a boot that fails, so the lack of it must not make one fail.
    uint32_t crc_with_hook = 0;
    if (checksum_with_hook(&crc_with_hook) != EFI_SUCCESS)
        return enter_kernel(context);

    exit_override = {.image = image, .previous_exit = BS->Exit};
    const uint32_t previous_crc = BS->Hdr.CRC32;
    set_exit(exit_hook, crc_with_hook);
    const scope_exit restore{[previous_crc] { set_exit(exit_override.previous_exit, previous_crc); }};

    if (mark_resume_point(&exit_override.after_kernel))
        return exit_override.status;
    return enter_kernel(context);
}

} // namespace corvane
