#pragma once

#include "boot/firmware.h"
#include "fundamental/owner.h"

namespace corvane {

// Null is allowed.
void free_pool(const void *p);

// A block from the firmware's pool.
template <typename T>
using pool_ptr = owner<T, free_pool>;

using string8 = pool_ptr<char>;
using string16 = pool_ptr<char16_t>;

} // namespace corvane
