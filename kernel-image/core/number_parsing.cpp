/*
 * Reads numbers out of text, with one shared step that settles the base and skips a prefix before
 * any digit is taken. The lenient parsers take digits until one is not below the base and report
 * where they stopped; the signed and size parsers build on the unsigned one. The strict parser
 * runs its own loop, because it must notice overflow and check how the text ends.
 */
#include "number_parsing.h"

namespace {

// Value of c as a digit, or 255 when it is none.
unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  // No base up to 16 exceeds 255, so the digit loops also end at the terminating zero byte.
  return 255;
}

bool has_hex_prefix(const char* text) { return text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

// Applies the base rules: picks a base for 0 and skips a "0x" prefix where
// it belongs. Returns the text after the prefix.
const char* resolve_base(const char* text, unsigned* base) {
  if (*base == 0) {
    if (has_hex_prefix(text) && digit_value(text[2]) < 16) {
      *base = 16;
      return text + 2;
    }
    *base = text[0] == '0' ? 8 : 10;
    return text;
  }
  if (*base == 16 && has_hex_prefix(text)) return text + 2;
  return text;
}

}  // namespace

uint64_t parse_unsigned_auto_base(const char* text, const char** end_out, unsigned base) {
  const char* p = resolve_base(text, &base);
  uint64_t value = 0;
  for (unsigned d; (d = digit_value(*p)) < base; ++p) value = value * base + d;
  if (end_out) *end_out = p;
  return value;
}

int64_t parse_signed_auto_base(const char* text, const char** end_out, unsigned base) {
  // Negating as unsigned keeps a magnitude of 2^63 well defined; it becomes INT64_MIN.
  if (*text == '-') return static_cast<int64_t>(0 - parse_unsigned_auto_base(text + 1, end_out, base));
  return static_cast<int64_t>(parse_unsigned_auto_base(text, end_out, base));
}

int parse_u64_strict(const char* text, unsigned base, uint64_t* result_out) {
  if (*text == '+') ++text;
  const char* p = resolve_base(text, &base);
  const char* digits = p;
  uint64_t value = 0;
  bool overflow = false;
  for (unsigned d; (d = digit_value(*p)) < base; ++p) {
    uint64_t next;
    if (__builtin_mul_overflow(value, uint64_t{base}, &next) || __builtin_add_overflow(next, uint64_t{d}, &next))
      overflow = true;
    value = next;
  }
  // Tested before the trailing text, so a number that is too large reports the range error even
  // when junk follows it.
  if (overflow) return error_out_of_range;
  if (p == digits) return error_invalid;
  if (*p == '\n') ++p;
  if (*p != '\0') return error_invalid;
  *result_out = value;
  return 0;
}

uint64_t parse_size_with_suffix(const char* text, const char** end_out) {
  const char* p;
  uint64_t value = parse_unsigned_auto_base(text, &p, 0);
  unsigned shift = 0;
  switch (*p) {
    // After a "0x" prefix an E is taken as a digit, so "0x1E" is 30 and has no suffix.
    case 'E':
    case 'e': shift = 60; break;
    case 'P':
    case 'p': shift = 50; break;
    case 'T':
    case 't': shift = 40; break;
    case 'G':
    case 'g': shift = 30; break;
    case 'M':
    case 'm': shift = 20; break;
    case 'K':
    case 'k': shift = 10; break;
    default: break;
  }
  if (shift) {
    value <<= shift;
    ++p;
  }
  if (end_out) *end_out = p;
  return value;
}
