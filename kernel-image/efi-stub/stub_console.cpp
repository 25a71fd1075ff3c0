#include "stub_console.h"

#include <stdarg.h>

#include "bounded_formatter.h"
#include "stub_firmware.h"

namespace {

constexpr char level_marker = '\001';

bool is_continuation_byte(uint8_t b) { return b >= 0x80 && b <= 0xbf; }

// Decodes one character at text (not at its NUL). Stores its code point
// and returns the bytes it takes; an invalid sequence takes one byte and
// yields that byte's value.
unsigned decode_utf8(const uint8_t* text, uint32_t* code_point) {
  const uint8_t lead = text[0];
  unsigned length;
  uint32_t cp;
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2;
    cp = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3;
    cp = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    *code_point = lead;
    return 1;
  }
  // A NUL is no continuation byte, so the text's end stops this loop.
  for (unsigned i = 1; i < length; ++i) {
    if (!is_continuation_byte(text[i])) {
      *code_point = lead;
      return 1;
    }
    cp = cp << 6 | (text[i] & 0x3f);
  }
  const uint32_t shortest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  const bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
  if (cp < shortest || cp > 0x10ffff || surrogate) {
    *code_point = lead;
    return 1;
  }
  *code_point = cp;
  return length;
}

}  // namespace

void console_output_utf16(const char16* text) {
  if (stub_firmware.exit_boot_services_called) return;
  efi_simple_text_output_protocol* console = stub_firmware.system_table->console_out;
  console->output_string(console, text);
}

void console_puts_utf8(const char* text) {
  char16 chunk[console_chunk_units];
  unsigned pending = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  while (*p) {
    if (*p == '\n') chunk[pending++] = '\r';
    uint32_t cp;
    p += decode_utf8(p, &cp);
    if (cp > 0xffff) {
      chunk[pending++] = static_cast<char16>(0xd800 + ((cp - 0x10000) >> 10));
      chunk[pending++] = static_cast<char16>(0xdc00 + (cp & 0x3ff));
    } else {
      chunk[pending++] = static_cast<char16>(cp);
    }
    // At most 125 units are pending before a character adds up to two
    // more (and a carriage return): the chunk and its NUL always fit.
    if (*p == 0 || pending >= console_chunk_units - 2) {
      chunk[pending] = 0;
      console_output_utf16(chunk);
      pending = 0;
    }
  }
}

int stub_print(const char* format, ...) {
  const bool marked = format[0] == level_marker;
  const bool levelled = marked && format[1] >= '0' && format[1] <= '7';
  if (levelled) {
    if (format[1] - '0' >= stub_log_level) return 0;
    console_puts_utf8("EFI stub: ");
  }
  if (levelled || (marked && format[1] == 'c')) format += 2;

  char buffer[stub_print_buffer_size];
  va_list args;
  va_start(args, format);
  const int length = stub_vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  console_puts_utf8(buffer);
  if (length > static_cast<int>(stub_print_buffer_size - 1)) {
    console_puts_utf8("[Message truncated]\n");
    return -1;
  }
  return length;
}
