// Memory from the firmware. A routine whose name begins with x does not fail: it halts the machine instead.
#pragma once

#include "boot/efi-string.h"
#include "boot/pool-ptr.h"
#include "fundamental/assertion.h"
#include "fundamental/iovec.h"

namespace corvane {

// An uninitialised pool block of type EfiLoaderData.
void *xmalloc(size_t size);

inline void *xmalloc_multiply(size_t n, size_t size) {
    ASSERT_AS(checked_multiply(&size, n), "MUL_ASSIGN_SAFE(&size, n)");
    return xmalloc(size);
}

// Always moves to a new block, and frees the old one.
inline void *xrealloc(void *p, size_t old_size, size_t new_size) {
    ASSERT(p || old_size == 0);

    void *moved = xmalloc(new_size);
    copy_memory(moved, p, min(old_size, new_size));
    free_pool(p);
    return moved;
}

// Room for n uninitialised elements.
template <typename T>
pool_ptr<T> xmalloc_array(size_t n) {
    return pool_ptr<T>{static_cast<T *>(xmalloc_multiply(n, sizeof(T)))};
}

// A record of variable length, `size` bytes in all.
template <typename T>
pool_ptr<T> xmalloc_record(size_t size) {
    return pool_ptr<T>{static_cast<T *>(xmalloc(size))};
}

template <typename T>
pool_ptr<T> xmalloc_copy(const T &value) {
    pool_ptr<T> copy = xmalloc_record<T>(sizeof(T));
    *copy.get() = value;
    return copy;
}

template <typename T>
void xrealloc_array(pool_ptr<T> *array, size_t old_count, size_t new_count) {
    void *old = static_cast<void *>(array->release());
    array->reset(static_cast<T *>(xrealloc(old, old_count * sizeof(T), new_count * sizeof(T))));
}

// A short list of plain records, which grows by one at a time. What the records point to is not its business.
template <typename T>
struct pool_array {
    pool_ptr<T> items;
    size_t count = 0;

    void append(const T &item) {
        xrealloc_array(&items, count, count + 1);
        items[count++] = item;
    }

    const T *begin() const { return items.get(); }
    const T *end() const { return items.get() + count; }
};

constexpr size_t size_to_pages(size_t size) {
    return divide_round_up(size, EFI_PAGE_SIZE);
}

// A run of pages, or none. They go back to the firmware with their owner.
struct page_allocation {
    EFI_PHYSICAL_ADDRESS addr = 0;
    size_t n_pages = 0;

    page_allocation() = default;
    page_allocation(EFI_PHYSICAL_ADDRESS first, size_t count) : addr(first), n_pages(count) {}
    page_allocation(page_allocation &&other) noexcept { *this = move(other); }
    page_allocation &operator=(page_allocation &&other) noexcept;
    ~page_allocation();
};

// `addr` is the address argument of AllocatePages.
inline page_allocation xmalloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages,
                                     EFI_PHYSICAL_ADDRESS addr) {
    ASSERT(BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS);
    return {addr, n_pages};
}

// The same at a multiple of `alignment`, which is 0 or a power of two.
page_allocation xmalloc_aligned_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages,
                                      size_t alignment, EFI_PHYSICAL_ADDRESS addr);

} // namespace corvane
