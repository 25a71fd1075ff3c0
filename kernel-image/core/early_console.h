// The decompressor's console: the serial port chosen on the command line
// and the VGA text screen described by the active boot record. It writes
// through port_access and hw_fixed_memory only.
#pragma once

#include <stdint.h>

#include "boot_parameter_record.h"

struct early_console_settings {
  uint16_t serial_base;     // 0 = no serial output
  uint16_t crt_index_port;  // 0x3d4 or 0x3b4
  uint32_t columns;         // 0 in either = no screen output
  uint32_t lines;
  uint64_t text_memory;  // 0xb8000 or 0xb0000
};

extern early_console_settings early_console;

// Run by fatal_error_halt before its message when set: a serial port left
// to its owner until now (the firmware's, on the UEFI road) is programmed
// there, when the halt needs it. Null: nothing to prepare.
using early_console_preparation = void (*)();
extern early_console_preparation early_console_halt_preparation;

// Chooses the text screen from the record's screen_info: monochrome
// adapter (mode 7) or colour, its lines and columns. A screen larger than
// the 32 KiB text window keeps only the lines that fit in it.
void configure_text_screen(const boot_parameter_record* record);

// One character on the serial line: polls the line status until the
// transmitter is empty (at most 0xffff polls), then writes it anyway.
void serial_write_char(char c);

// Moves rows 1..lines-1 up one row and blanks the last row's characters.
void screen_scroll_up();

// Writes text to every configured sink: "\n" goes to the serial line as
// "\r\n" and moves the screen cursor to the next line; the cursor is kept
// in the active record's screen_info (a cursor found outside the screen is
// clamped into it first).
void console_write_string(const char* text);

// Unsigned value in base 2..36, at least min_digits digits (at most 79).
void console_write_number(uint64_t value, unsigned base, int min_digits);
void console_write_hex(uint64_t value);      // always 16 hexadecimal digits
void console_write_decimal(uint64_t value);  // no leading zeros

// "\n\n", message, "\n\n".
void console_warn(const char* message);

// console_warn(message), " -- System halted", then stops the processor for
// good. Usable as an error callback. In host builds the fake hardware ends
// the process instead: standard error receives everything the console
// wrote (for example "\n\nmessage\n\n -- System halted") and the exit
// status is fake_halt_exit_status (fake_hardware.h), so a test matches it
// with EXPECT_EXIT(..., testing::ExitedWithCode(fake_halt_exit_status),
// "message").
[[noreturn]] void fatal_error_halt(const char* message);

// An error callback: a routine that reports a message and may or may not
// return (fatal_error_halt never does).
using error_callback = void (*)(const char* message);
