// The stub's messages on the firmware's text console: levelled, prefixed,
// formatted into a fixed buffer and converted from UTF-8 to UTF-16. Usable
// only while boot services run (after ExitBootServices it writes nothing).
#pragma once

#include <stdint.h>

#include "efi_types.h"

// Level markers: a message format may begin with one. A levelled message
// is printed only when its level is below stub_log_level, after the
// prefix "EFI stub: ". A continuation has neither level nor prefix.
#define STUB_ERROR \
  "\001"           \
  "3"
#define STUB_WARNING \
  "\001"             \
  "4"
#define STUB_INFO \
  "\001"          \
  "6"
#define STUB_DEBUG \
  "\001"           \
  "7"
#define STUB_CONTINUATION \
  "\001"                  \
  "c"

// 5 by default; 4 with "quiet", 10 with "debug" in the "efi" list.
extern int32_t stub_log_level;
inline constexpr int32_t stub_default_log_level = 5;

inline constexpr unsigned stub_print_buffer_size = 256;
inline constexpr unsigned console_chunk_units = 128;

// Returns 0 when the message is filtered out, -1 when it was cut at 255
// bytes (then "[Message truncated]\n" follows it), else its length.
int stub_print(const char* format, ...);

// Writes UTF-8 text to the console; an invalid sequence shows its first
// byte as the Latin-1 character of that value and goes on after it.
void console_puts_utf8(const char* text);

// OutputString on the system table's console; its status is ignored.
void console_output_utf16(const char16* text);
