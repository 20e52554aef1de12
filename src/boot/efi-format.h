// The formatter: an 8-bit format gives UTF-16 text.
//
// It knows printf's flags, width and precision and the conversions % c s d i u x X p, with these differences:
//   - l, j, t and z always take 64 bits, although long has only 32 on this target;
//   - %ls takes a UTF-16 string, and %m prints the text of the status given to the call;
//   - 8-bit text is widened byte by byte, not decoded, and a line break in the format becomes CR LF.
// A malformed format is a fatal assertion.
#pragma once

#include "boot/pool-ptr.h"

#include <stdarg.h>

namespace corvane {

// With `allocate` the text is returned. Without, it goes to the console and the result is null.
string16 printf_internal(EFI_STATUS status, const char *format, va_list args, bool allocate);

string16 format_string16_new(const char *format, ...);

} // namespace corvane
