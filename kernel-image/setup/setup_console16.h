// The 16-bit set-up's output: the BIOS teletype and, once configured, the
// early serial port (core/early_serial.cpp's selection).
#pragma once

// One character to both sinks; "\n" goes out as "\r\n".
void setup_putchar(char c);
void setup_puts(const char* text);
// Formats through a 1024-byte buffer (core/bounded_formatter.h) and prints.
void setup_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints text and stops for good.
[[noreturn]] void setup_die(const char* text);
