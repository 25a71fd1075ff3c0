#include "bounded_formatter.h"

#include <stdint.h>

#include "memory_routines.h"

namespace {

enum format_flag : unsigned {
  flag_zero_pad = 1u << 0,
  flag_signed = 1u << 1,
  flag_plus = 1u << 2,
  flag_space = 1u << 3,
  flag_left = 1u << 4,
  flag_small = 1u << 5,
  flag_special = 1u << 6,
  flag_wide = 1u << 7,
};

enum length_qualifier { qualifier_none, qualifier_hh, qualifier_h, qualifier_l, qualifier_ll };

constexpr int unlimited_precision = 0x7fffffff;

// Numbers and field widths: 64 bits, or 32 in the narrow build (which has
// no l and ll qualifiers and no UTF-16 texts, for the 16-bit set-up).
#ifdef BOUNDED_FORMATTER_NARROW_ONLY
using format_value = uint32_t;
using format_signed = int32_t;
using format_width = int;
#else
using format_value = uint64_t;
using format_signed = int64_t;
using format_width = long long;
constexpr uint16_t replacement_character = 0xfffd;  // for UTF-16 texts
#endif

// Every output byte gets a position whether or not it fits; only positions
// below size are stored.
struct output_buffer {
  char* buffer;
  size_t size;
  size_t position;

  void put(char c) {
    if (position < size) buffer[position] = c;
    ++position;
  }
  void repeat(char c, format_width n) {
    for (; n > 0; --n) put(c);
  }
};

// A width or precision: decimal digits (a 32-bit value that simply wraps),
// or "*" for the next int argument; anything else gives 0 and consumes
// nothing.
int parse_field_width(const char** format, va_list* args) {
  const char* p = *format;
  if (*p == '*') {
    *format = p + 1;
    return va_arg(*args, int);
  }
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<uint32_t>(*p - '0');
  *format = p;
  return static_cast<int>(value);
}

#ifdef BOUNDED_FORMATTER_NARROW_ONLY
// Decimal digits of a 32-bit value, written so that they end at end; 0 has
// no digits. A plain 32-bit division: the 16-bit set-up has no 64-bit
// arithmetic to avoid.
int put_decimal(char* end, format_value value) {
  int count = 0;
  for (; value != 0; value /= 10) *(end - ++count) = static_cast<char>('0' + value % 10);
  return count;
}
#else
// Writes the four decimal digits of value (below 10000) backwards ending at
// end; division by 10 as a multiplication, exact below 10000.
void put_decimal_group(char* end, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    uint32_t quotient = (value * 0xccd) >> 15;
    *--end = static_cast<char>('0' + (value - quotient * 10));
    value = quotient;
  }
}

// Writes the group value modulo 10000 and returns the quotient, the carry
// into the next group.
uint32_t put_decimal_group_carry(char* end, uint32_t value) {
  uint32_t carry = value / 10000;
  put_decimal_group(end, value - carry * 10000);
  return carry;
}

// Decimal digits of a 64-bit value without a 64-bit division: the value is
// taken as four 16-bit parts, and each group of four decimal digits is a
// weighted sum of them (the weights are the parts' powers of 2^16 written
// in base 10000) plus the carry of the group below. Returns the number of
// digits, written so that they end at end; 0 has no digits.
int put_decimal(char* end, format_value narrow_or_wide) {
  const uint64_t value = narrow_or_wide;
  const uint32_t d0 = value & 0xffff, d1 = (value >> 16) & 0xffff;
  const uint32_t d2 = (value >> 32) & 0xffff, d3 = value >> 48;
  char digits[20];
  char* group_end = digits + 20;
  uint32_t carry = put_decimal_group_carry(group_end, 656 * d3 + 7296 * d2 + 5536 * d1 + d0);
  carry = put_decimal_group_carry(group_end -= 4, carry + 7671 * d3 + 9496 * d2 + 6 * d1);
  carry = put_decimal_group_carry(group_end -= 4, carry + 4749 * d3 + 42 * d2);
  carry = put_decimal_group_carry(group_end -= 4, carry + 281 * d3);
  put_decimal_group(group_end - 4, carry);

  int first = 0;
  while (first < 20 && digits[first] == '0') ++first;
  const int count = 20 - first;
  for (int i = 0; i < count; ++i) end[i - count] = digits[first + i];
  return count;
}
#endif

int put_power_of_two_base(char* end, format_value value, unsigned shift, const char* digit_table) {
  int count = 0;
  const format_value mask = (format_value{1} << shift) - 1;
  for (; value != 0; value >>= shift) *(end - ++count) = digit_table[value & mask];
  return count;
}

void format_integer(output_buffer& out, char conversion, unsigned flags, format_width width, int precision,
                    length_qualifier qualifier, va_list* args) {
  format_value value;
  if (conversion == 'p') {
    value = reinterpret_cast<uintptr_t>(va_arg(*args, void*));
#ifndef BOUNDED_FORMATTER_NARROW_ONLY
  } else if (qualifier == qualifier_l || qualifier == qualifier_ll) {
    value = static_cast<uint64_t>(va_arg(*args, long long));
#endif
  } else {
    value = static_cast<unsigned>(va_arg(*args, int));
  }

  unsigned base = 10;
  switch (conversion) {
    case 'd':
    case 'i': flags |= flag_signed; break;
    case 'o': base = 8; break;
    case 'x':
      flags |= flag_small;
      base = 16;
      break;
    case 'p':
      flags |= flag_small;
      base = 16;
      break;
    case 'X': base = 16; break;
    default: break;
  }

  // Narrow to the argument's width: sign-extended for d and i.
  if (conversion != 'p') {
    const bool is_signed = flags & flag_signed;
    switch (qualifier) {
      case qualifier_hh:
        value = is_signed ? static_cast<format_value>(static_cast<int8_t>(value)) : static_cast<uint8_t>(value);
        break;
      case qualifier_h:
        value = is_signed ? static_cast<format_value>(static_cast<int16_t>(value)) : static_cast<uint16_t>(value);
        break;
      case qualifier_none:
        value = is_signed ? static_cast<format_value>(static_cast<int32_t>(value)) : static_cast<uint32_t>(value);
        break;
      default: break;
    }
  }

  char sign = 0;
  if (flags & flag_signed) {
    if (static_cast<format_signed>(value) < 0) {
      sign = '-';
      value = 0 - value;
    } else if (flags & flag_plus) {
      sign = '+';
    } else if (flags & flag_space) {
      sign = ' ';
    }
  }
  if (sign) --width;
  if (base == 10) flags &= ~flag_special;

  char digit_buffer[22];
  char* digits_end = digit_buffer + sizeof digit_buffer;
  const char* table = (flags & flag_small) ? "0123456789abcdef" : "0123456789ABCDEF";
  int digit_count;
  if (base == 10)
    digit_count = put_decimal(digits_end, value);
  else
    digit_count = put_power_of_two_base(digits_end, value, base == 8 ? 3 : 4, table);

  if (precision < 0) precision = conversion == 'p' ? 16 : 1;
  if (precision < digit_count) precision = digit_count;

  const char* prefix = "";
  if (flags & flag_special) {
    if (base == 8) {
      if (precision == digit_count) ++precision;
    } else if (precision > 0) {
      width -= 2;
      prefix = (flags & flag_small) ? "0x" : "0X";
    }
  }
  if ((flags & flag_zero_pad) && precision < width)
    precision = width > unlimited_precision ? unlimited_precision : static_cast<int>(width);

  const format_width padding = width - precision;
  if (!(flags & flag_left)) out.repeat(' ', padding);
  if (sign) out.put(sign);
  for (const char* p = prefix; *p; ++p) out.put(*p);
  out.repeat('0', precision - digit_count);
  for (int i = digit_count; i > 0; --i) out.put(*(digits_end - i));
  if (flags & flag_left) out.repeat(' ', padding);
}

#ifndef BOUNDED_FORMATTER_NARROW_ONLY
bool is_high_surrogate(uint16_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(uint16_t u) { return u >= 0xdc00 && u <= 0xdfff; }

// Bytes of the UTF-8 form of text (units, or up to the NUL unit when
// units is negative) that fit whole characters into limit bytes.
long long measure_utf16(const uint16_t* text, long long units, long long limit) {
  long long bytes = 0;
  for (long long i = 0; units < 0 || i < units; ++i) {
    const uint16_t u = text[i];
    if (u == 0) break;
    int n;
    bool pair = false;
    if (u < 0x80) {
      n = 1;
    } else if (u < 0x800) {
      n = 2;
    } else if (is_high_surrogate(u)) {
      // With exactly three bytes left neither the pair nor a replacement
      // is taken, and the next unit is not looked at.
      if (limit - bytes == 3) break;
      pair = (units < 0 || i + 1 < units) && is_low_surrogate(text[i + 1]);
      n = pair ? 4 : 3;
    } else {
      n = 3;
    }
    if (n > limit - bytes) break;
    bytes += n;
    if (pair) ++i;
  }
  return bytes;
}

// Writes the first bytes (a whole number of characters) of the UTF-8 form
// of text. A character that does not fit into the buffer together with a
// terminating NUL stores a NUL at its first position and nothing else.
void put_utf16(output_buffer& out, const uint16_t* text, long long bytes) {
  for (long long i = 0; bytes > 0; ++i) {
    uint32_t cp = text[i];
    if (is_high_surrogate(static_cast<uint16_t>(cp)) && bytes >= 4 && is_low_surrogate(text[i + 1])) {
      cp = 0x10000 + ((cp - 0xd800) << 10) + (text[i + 1] - 0xdc00u);
      ++i;
    } else if (is_high_surrogate(static_cast<uint16_t>(cp)) || is_low_surrogate(static_cast<uint16_t>(cp))) {
      cp = replacement_character;
    }
    if (cp < 0x80) {
      out.put(static_cast<char>(cp));
      --bytes;
      continue;
    }
    char seq[4];
    int n;
    if (cp < 0x800) {
      n = 2;
      seq[0] = static_cast<char>(0xc0 | (cp >> 6));
    } else if (cp < 0x10000) {
      n = 3;
      seq[0] = static_cast<char>(0xe0 | (cp >> 12));
    } else {
      n = 4;
      seq[0] = static_cast<char>(0xf0 | (cp >> 18));
    }
    for (int k = 1; k < n; ++k) seq[k] = static_cast<char>(0x80 | ((cp >> (6 * (n - 1 - k))) & 0x3f));
    if (out.position + n < out.size) {
      for (int k = 0; k < n; ++k) out.put(seq[k]);
    } else {
      if (out.position < out.size) out.buffer[out.position] = '\0';
      out.position += n;
    }
    bytes -= n;
  }
}

#endif

void format_text(output_buffer& out, char conversion, unsigned flags, format_width width, int precision,
                 va_list* args) {
  const bool wide = flags & flag_wide;
  format_width length = 0;
  const char* bytes = nullptr;
  const uint16_t* units = nullptr;
#ifndef BOUNDED_FORMATTER_NARROW_ONLY
  uint16_t single_unit;
#endif
  char single_byte;

  if (conversion == 'c') {
    if (wide) {
#ifndef BOUNDED_FORMATTER_NARROW_ONLY
      single_unit = static_cast<uint16_t>(va_arg(*args, int));
      units = &single_unit;
      length = measure_utf16(units, 1, unlimited_precision);
#endif
    } else {
      single_byte = static_cast<char>(va_arg(*args, int));
      bytes = &single_byte;
      length = 1;
    }
  } else {
    const int limit = precision < 0 ? unlimited_precision : precision;
    if (wide) {
      units = va_arg(*args, const uint16_t*);
    } else {
      bytes = va_arg(*args, const char*);
    }
    if (!units && !bytes) {
      bytes = "(null)";
      length = precision < 0 || precision >= 6 ? 6 : 0;
    } else if (wide) {
#ifndef BOUNDED_FORMATTER_NARROW_ONLY
      length = measure_utf16(units, -1, limit);
#endif
    } else {
      length = static_cast<format_width>(string_length_bounded(bytes, static_cast<size_t>(limit)));
    }
  }

  if (!(flags & flag_left)) out.repeat(' ', width - length);
  if (bytes) {
    for (format_width i = 0; i < length; ++i) out.put(bytes[i]);
  } else {
#ifndef BOUNDED_FORMATTER_NARROW_ONLY
    put_utf16(out, units, length);
#endif
  }
  if (flags & flag_left) out.repeat(' ', width - length);
}

}  // namespace

int stub_vsnprintf(char* buffer, size_t size, const char* format, va_list caller_args) {
  va_list args;
  va_copy(args, caller_args);
  output_buffer out{buffer, size, 0};

  for (const char* p = format; *p;) {
    if (*p != '%') {
      out.put(*p++);
      continue;
    }
    ++p;
    if (*p == '%') {
      out.put('%');
      ++p;
      continue;
    }

    unsigned flags = 0;
    for (;; ++p) {
      if (*p == '-') flags |= flag_left;
#ifndef BOUNDED_FORMATTER_NARROW_ONLY
      else if (*p == '+')
        flags |= flag_plus;
      else if (*p == ' ')
        flags |= flag_space;
      else if (*p == '#')
        flags |= flag_special;
#endif
      else if (*p == '0')
        flags |= flag_zero_pad;
      else
        break;
    }

    format_width width = parse_field_width(&p, &args);
    if (width < 0) {
      flags |= flag_left;
      width = -width;
    }
    if (flags & flag_left) flags &= ~flag_zero_pad;

    int precision = -1;
#ifndef BOUNDED_FORMATTER_NARROW_ONLY
    if (*p == '.') {
      ++p;
      precision = parse_field_width(&p, &args);
      if (precision < 0)
        precision = -1;
      else
        flags &= ~flag_zero_pad;
    }

#endif
    length_qualifier qualifier = qualifier_none;
    if (*p == 'h') {
      ++p;
      qualifier = qualifier_h;
      if (*p == 'h') {
        ++p;
        qualifier = qualifier_hh;
      }
    } else if (*p == 'l') {
      ++p;
      qualifier = qualifier_l;
      if (*p == 'l') {
        ++p;
        qualifier = qualifier_ll;
      }
    }

    const char conversion = *p;
    switch (conversion) {
      case 'c':
      case 's':
        if (qualifier == qualifier_l) {
#ifdef BOUNDED_FORMATTER_NARROW_ONLY
          goto done;  // no UTF-16 texts in this build: ends the output like an unknown conversion
#endif
          flags |= flag_wide;
        }
        format_text(out, conversion, flags & (flag_left | flag_wide), width, precision, &args);
        break;
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X':
      case 'p':
#ifdef BOUNDED_FORMATTER_NARROW_ONLY
        if (qualifier == qualifier_l || qualifier == qualifier_ll) goto done;  // no 64-bit numbers in this build
#endif
        format_integer(out, conversion, flags, width, precision, qualifier, &args);
        break;
      default:
        // Anything else (the format's end included) ends the output here.
        goto done;
    }
    ++p;
  }

done:
  va_end(args);
  if (size != 0) buffer[out.position < size - 1 ? out.position : size - 1] = '\0';
  return static_cast<int>(static_cast<uint32_t>(out.position));
}

int stub_snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = stub_vsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}
