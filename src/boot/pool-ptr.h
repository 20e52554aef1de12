#pragma once

#include "boot/firmware.h"
#include "fundamental/owner.h"

namespace corvane {

// Null is allowed.
void free_pool(const void *p);

// Of an array of pointers it frees the array, and not what they point to.
template <typename T>
void free_pool_block(T *block) {
    free_pool(static_cast<const void *>(block));
}

// A block from the firmware's pool.
template <typename T>
using pool_ptr = owner<T, free_pool_block<T>>;

using string8 = pool_ptr<char>;
using string16 = pool_ptr<char16_t>;

} // namespace corvane
