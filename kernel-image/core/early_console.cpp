/*
 * Sends text to a serial port and to VGA text memory, each only if configured.
 * console_write_string is the common path that the number, warning and halt routines end in. The
 * screen side takes its geometry from early_console, which configure_text_screen fills, but keeps
 * the cursor in the active boot record, so output continues where the loader or the previous call
 * stopped.
 */
#include "early_console.h"

#include "boot_record.h"
#include "hardware.h"
#include "memory_routines.h"
#include "port_access.h"

namespace {

constexpr uint16_t uart_line_status = 5;
constexpr uint8_t line_status_transmit_empty = 0x20;
// Bounds the wait, so a transmitter that never reports empty delays output but cannot hang it.
constexpr unsigned serial_poll_limit = 0xffff;
constexpr uint8_t crt_cursor_high = 14;
constexpr uint8_t crt_cursor_low = 15;

// A cell is two bytes, the character and then its attribute, hence the factor 2.
volatile uint8_t* text_cells() {
  size_t bytes = size_t{early_console.columns} * early_console.lines * 2;
  return static_cast<volatile uint8_t*>(hw_fixed_memory(early_console.text_memory, bytes));
}

// The record is needed as well as a size, because the cursor is read from and stored in it.
bool screen_enabled() {
  return early_console.columns != 0 && early_console.lines != 0 && active_boot_record != nullptr;
}

void screen_write_string(const char* text) {
  const uint32_t columns = early_console.columns, lines = early_console.lines;
  screen_info_record& screen = active_boot_record->screen_info;
  // A loader may hand over a cursor outside the screen; writing there would
  // land outside text memory.
  uint32_t x = screen.orig_x < columns ? screen.orig_x : columns - 1;
  uint32_t y = screen.orig_y < lines ? screen.orig_y : lines - 1;
  volatile uint8_t* cells = text_cells();

  // On the last line y stays put and the rows move up instead.
  auto next_line = [&] {
    x = 0;
    if (y + 1 < lines)
      ++y;
    else
      screen_scroll_up();
  };
  for (const char* p = text; *p; ++p) {
    if (*p == '\n') {
      next_line();
      continue;
    }
    // Only the character byte is written, so the cell keeps its attribute. With 80 columns, x = 2
    // and y = 1 give cell 82, byte offset 164.
    cells[(size_t{y} * columns + x) * 2] = static_cast<uint8_t>(*p);
    // Wrapping as soon as the last column is filled keeps x below columns, so the stored cursor is
    // inside the screen.
    if (++x == columns) next_line();
  }

  screen.orig_x = static_cast<uint8_t>(x);
  screen.orig_y = static_cast<uint8_t>(y);
  // Without port access the text and the stored cursor are already complete; only the hardware
  // cursor stays behind.
  if (!port_access.out_byte) return;
  const uint32_t position = y * columns + x;
  const uint16_t index = early_console.crt_index_port;
  // Each half of the position takes two writes: the register number to the index port, then the
  // byte to the port after it.
  port_access.out_byte(crt_cursor_high, index);
  port_access.out_byte(static_cast<uint8_t>(position >> 8), static_cast<uint16_t>(index + 1));
  port_access.out_byte(crt_cursor_low, index);
  port_access.out_byte(static_cast<uint8_t>(position), static_cast<uint16_t>(index + 1));
}

}  // namespace

void configure_text_screen(const boot_parameter_record* record) {
  const screen_info_record& screen = record->screen_info;
  if (screen.orig_video_mode == video_mode_monochrome) {
    early_console.crt_index_port = vga_mono_crt_index_port;
    early_console.text_memory = vga_mono_text_memory;
  } else {
    early_console.crt_index_port = vga_colour_crt_index_port;
    early_console.text_memory = vga_colour_text_memory;
  }
  early_console.lines = screen.orig_video_lines;
  early_console.columns = screen.orig_video_cols;
  // Text memory is a 32 KiB window; a record describing a larger screen
  // (255 x 255 cells would need 127 KiB) would have the console write past
  // it. Keep only the lines that fit.
  if (early_console.columns != 0) {
    // 255 columns take 510 bytes a row, so 64 lines fit.
    const uint32_t lines_in_window =
        static_cast<uint32_t>(vga_text_memory_window / (uint64_t{early_console.columns} * 2));
    if (early_console.lines > lines_in_window) early_console.lines = lines_in_window;
  }
}

void serial_write_char(char c) {
  const uint16_t base = early_console.serial_base;
  if (!port_access.in_byte || !port_access.out_byte) return;
  for (unsigned polls = 0; polls < serial_poll_limit; ++polls) {
    if (port_access.in_byte(static_cast<uint16_t>(base + uart_line_status)) & line_status_transmit_empty) break;
    hw_cpu_relax();
  }
  port_access.out_byte(static_cast<uint8_t>(c), base);
}

void screen_scroll_up() {
  const uint32_t columns = early_console.columns, lines = early_console.lines;
  if (columns == 0 || lines == 0) return;
  volatile uint8_t* cells = text_cells();
  const size_t row_bytes = size_t{columns} * 2;
  // Source and destination overlap, which calls for a move rather than a copy; with one line it
  // moves nothing.
  memory_move(const_cast<uint8_t*>(cells), const_cast<uint8_t*>(cells + row_bytes), row_bytes * (lines - 1));
  volatile uint8_t* last = cells + row_bytes * (lines - 1);
  for (uint32_t i = 0; i < columns; ++i) last[i * 2] = ' ';
}

void console_write_string(const char* text) {
  // Receives the text first, even when neither sink is configured.
  hw_console_observe(text);
  if (early_console.serial_base != 0) {
    for (const char* p = text; *p; ++p) {
      if (*p == '\n') serial_write_char('\r');
      serial_write_char(*p);
    }
  }
  if (screen_enabled()) screen_write_string(text);
}

void console_write_number(uint64_t value, unsigned base, int min_digits) {
  constexpr int max_digits = 79;
  // Base 0 would divide by zero and base 1 would never shrink the value.
  if (base < 2 || base > 36) return;
  // Keeps the zero padding below from running past the start of digits.
  if (min_digits > max_digits) min_digits = max_digits;
  char digits[max_digits + 1];
  int pos = max_digits;
  digits[pos] = '\0';
  // Least significant digit first; always at least one.
  do {
    unsigned d = static_cast<unsigned>(value % base);
    digits[--pos] = static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10));
    value /= base;
  } while (value != 0 && pos > 0);
  while (max_digits - pos < min_digits) digits[--pos] = '0';
  console_write_string(digits + pos);
}

void console_write_hex(uint64_t value) { console_write_number(value, 16, 16); }

void console_write_decimal(uint64_t value) { console_write_number(value, 10, 1); }

void console_warn(const char* message) {
  console_write_string("\n\n");
  console_write_string(message);
  console_write_string("\n\n");
}

void fatal_error_halt(const char* message) {
  if (early_console_halt_preparation) {
    // Copied first, so that the pointer can be cleared before the call.
    const early_console_preparation prepare = early_console_halt_preparation;
    early_console_halt_preparation = nullptr;  // once, even if it halts itself
    prepare();
  }
  console_warn(message);
  console_write_string(" -- System halted");
  hw_halt_forever();
}
