// The image's one formatter: writes into a fixed buffer and never beyond.
//
// Conversions c, s, d, i, u, o, x, X, p with the flags - + space # 0, a
// width and a precision (either may be "*"), and the qualifiers hh, h, l,
// ll. %ls takes a NUL-terminated UTF-16 text (const uint16_t *) and writes
// it as UTF-8; %lc one UTF-16 unit. Built with BOUNDED_FORMATTER_NARROW_ONLY,
// as the 16-bit set-up is, numbers and widths are 32 bits, and only the
// flags - and 0 and a width are known: the l and ll qualifiers, a
// precision and the flags + space # end the output (as %ls and %lc do), and
// the UTF-16 and 64-bit code is left out. Any other conversion ends the output
// where it stands. Returns the length the whole output has (without the
// NUL), even when it did not fit; a NUL is stored whenever size > 0.
#pragma once

#include <stdarg.h>
#include <stddef.h>

int stub_vsnprintf(char* buffer, size_t size, const char* format, va_list args);
// No format attribute: %ls takes UTF-16 texts, which the compiler's printf
// checking does not know.
int stub_snprintf(char* buffer, size_t size, const char* format, ...);
