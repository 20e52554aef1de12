#include "boot/util.h"

namespace corvane {

void free_pool(const void *p) {
    if (p)
        BS->FreePool(const_cast<void *>(p));
}

void *xmalloc(size_t size) {
    void *p = nullptr;
    ASSERT(BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS);
    return p;
}

page_allocation &page_allocation::operator=(page_allocation &&other) noexcept {
    const page_allocation replaced{addr, n_pages};
    addr = other.addr;
    n_pages = other.n_pages;
    other.n_pages = 0;
    return *this;
}

page_allocation::~page_allocation() {
    if (n_pages > 0)
        BS->FreePages(addr, n_pages);
}

page_allocation xmalloc_aligned_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages,
                                      size_t alignment, EFI_PHYSICAL_ADDRESS addr) {
    ASSERT_AS((alignment & (alignment - 1)) == 0, "ISPOWEROF2(alignment)");

    EFI_PHYSICAL_ADDRESS aligned = addr;
    if (alignment <= EFI_PAGE_SIZE) {
        ASSERT(BS->AllocatePages(type, memory_type, n_pages, &aligned) == EFI_SUCCESS);
        return {aligned, n_pages};
    }

    // The firmware cannot align: take more than is needed, and give back what lies before and behind.
    const size_t spare_pages = size_to_pages(alignment);
    const size_t total_pages = n_pages + spare_pages;
    ASSERT(BS->AllocatePages(type, memory_type, total_pages, &addr) == EFI_SUCCESS);
    aligned = round_up(addr, alignment);

    size_t unaligned_pages = size_to_pages(aligned - addr);
    if (unaligned_pages > 0)
        ASSERT(BS->FreePages(addr, unaligned_pages) == EFI_SUCCESS);

    // The head is shorter than the alignment, so there always is a tail.
    addr = aligned + n_pages * EFI_PAGE_SIZE;
    unaligned_pages = spare_pages - unaligned_pages;
    ASSERT(BS->FreePages(addr, unaligned_pages) == EFI_SUCCESS);

    return {aligned, n_pages};
}

} // namespace corvane
