/*
 * Setup text goes to the BIOS screen and, when a serial base is set, is mirrored to serial.
 */
#include "setup_console16.h"

#include <stdarg.h>

#include "bios_call.h"
#include "bounded_formatter.h"
#include "early_console.h"
#include "hardware.h"

namespace {

void teletype(char c) {
  // The cast stops a negative char from sign-extending over the 0x0e function number in AH.
  bios_int(0x10, 0x0e00 | static_cast<uint8_t>(c), 0x0007);  // page 0, colour 7
}

void put_raw(char c) {
  teletype(c);
  if (early_console.serial_base) serial_write_char(c);
}

}  // namespace

void setup_putchar(char c) {
  // BIOS line feed only moves down, so the carriage return restores column 0.
  if (c == '\n') put_raw('\r');
  put_raw(c);
}

void setup_puts(const char* text) {
  hw_console_observe(text);
  while (*text) setup_putchar(*text++);
}

void setup_printf(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  stub_vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  setup_puts(buffer);
}

void setup_die(const char* text) {
  setup_puts(text);
  hw_halt_forever();
}
