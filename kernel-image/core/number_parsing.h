// Number parsers of the command line, from lenient to strict.
#pragma once

#include <stdint.h>

inline constexpr int error_invalid = -22;
inline constexpr int error_out_of_range = -34;

// base 0 picks 16 for "0x"/"0X" followed by a hexadecimal digit (prefix
// skipped), 8 for a leading "0", else 10; base 16 skips a "0x" prefix
// whatever follows. Stops at the first non-digit; wraps modulo 2^64.
// end_out (when not null) gets the position after the last digit.
uint64_t parse_unsigned_auto_base(const char* text, const char** end_out, unsigned base);

// A leading "-" negates the result of parsing the rest.
int64_t parse_signed_auto_base(const char* text, const char** end_out, unsigned base);

// One optional "+", the same base rules, exact overflow detection; the text
// must end after the digits (one "\n" may follow). Returns 0 and stores the
// value, or error_out_of_range / error_invalid (result_out untouched).
int parse_u64_strict(const char* text, unsigned base, uint64_t* result_out);

// A number (base 0) with an optional K/M/G/T/P/E suffix (either case) that
// shifts it by 10, 20 ... 60 bits. end_out gets the position after the suffix.
uint64_t parse_size_with_suffix(const char* text, const char** end_out);
