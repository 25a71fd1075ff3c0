/*
 * Turns command-line text into a programmed 16550 serial port for the early console.
 * configure_early_serial tries the earlyprintk value first and falls back to console while
 * early_console.serial_base is still 0, so that field is both the result and the sign that a port
 * was chosen. Both parsers hold port and rate in 64 bits and hand them to program_if_valid, which
 * checks the ranges before narrowing them for uart_program.
 */
#include "early_serial.h"

#include "image_constants.h"
#include "command_line.h"
#include "early_console.h"
#include "memory_routines.h"
#include "number_parsing.h"
#include "port_access.h"

namespace {

// 16550 registers, as offsets from the base port.
constexpr uint16_t uart_data = 0;              // divisor low byte while the latch is open
constexpr uint16_t uart_interrupt_enable = 1;  // divisor high byte while the latch is open
constexpr uint16_t uart_fifo_control = 2;
constexpr uint16_t uart_line_control = 3;
constexpr uint16_t uart_modem_control = 4;
constexpr uint8_t line_control_8n1 = 0x03;
constexpr uint8_t line_control_divisor_latch = 0x80;
constexpr uint8_t modem_control_dtr_rts = 0x03;

constexpr uint32_t uart_clock_rate = 115200;
constexpr uint32_t default_rate = 9600;
constexpr uint16_t default_port = 0x3f8;

void out(uint16_t port, uint16_t offset, uint8_t value) {
  port_access.out_byte(value, static_cast<uint16_t>(port + offset));
}

uint8_t in(uint16_t port, uint16_t offset) { return port_access.in_byte(static_cast<uint16_t>(port + offset)); }

bool starts_with(const char* text, const char* prefix) {
  return string_compare_bounded(text, prefix, string_length(prefix)) == 0;
}

// The rate the port is programmed for now, from its divisor; 0 when the
// divisor reads as 0 (no rate can be derived).
uint32_t rate_programmed_in(uint16_t port) {
  uint8_t line_control = in(port, uart_line_control);
  // Opening the latch turns offsets 0 and 1 into the divisor bytes, so the saved line control must
  // go back before those registers are used normally. Bytes 0x0c and 0x00 give divisor 12, hence
  // 115200 / 12 = 9600.
  out(port, uart_line_control, line_control | line_control_divisor_latch);
  uint8_t low = in(port, uart_data);
  uint8_t high = in(port, uart_interrupt_enable);
  out(port, uart_line_control, line_control);
  uint32_t divisor = static_cast<uint32_t>(high) << 8 | low;
  return divisor == 0 ? 0 : uart_clock_rate / divisor;
}

// Programs port when both numbers are usable: a port beyond the 16-bit
// port space or a rate without a divisor leaves serial output off.
void program_if_valid(uint64_t port, uint64_t rate) {
  // Checked at 64 bits because the casts below would turn port 0x103f8 into 0x3f8 and rate 2^32 +
  // 9600 into 9600.
  if (port == 0 || port > 0xffff) return;
  if (rate == 0 || rate > uart_clock_rate) return;
  uart_program(static_cast<uint16_t>(port), static_cast<uint32_t>(rate));
}

void configure_from_earlyprintk() {
  char value[32];
  if (find_command_line_value("earlyprintk", value, sizeof value) <= 0) return;

  uint64_t port = 0;
  const char* p = value;
  if (starts_with(value, "serial")) {
    port = default_port;
    p = value + 6;
    if (*p == ',') {
      ++p;
      if (starts_with(p, "0x")) {
        const char* end;
        uint64_t given = parse_unsigned_auto_base(p + 2, &end, 16);
        // Only a non-zero number moves p. For 0x0,38400 p stays on the 0x0, which later parses as
        // rate 0 and so selects 9600 on the default port.
        if (given != 0 && end != p + 2) {
          port = given;
          p = end;
        }
      }
    }
  } else if (*p == ',') {
    ++p;
  }

  if (starts_with(p, "ttyS")) {
    // A bare ttyS has the terminator at p[4], which picks the first base; the check before the
    // last increment keeps p from passing it.
    port = image_build_constants().serial_port_bases[p[4] == '1' ? 1 : 0];
    p += 4;
    if (*p) ++p;  // past the unit digit
  }
  if (*p == ',') ++p;

  uint64_t rate = parse_unsigned_auto_base(p, nullptr, 0);
  if (rate == 0) rate = default_rate;
  if (port != 0) program_if_valid(port, rate);
}

void configure_from_console() {
  char value[64];
  if (find_command_line_value("console", value, sizeof value) <= 0) return;

  const char* p;
  if (starts_with(value, "uart8250,io,"))
    p = value + 12;
  else if (starts_with(value, "uart,io,"))
    p = value + 8;
  else
    return;

  const char* end;
  uint64_t port = parse_unsigned_auto_base(p, &end, 0);
  if (port == 0 || port > 0xffff) return;

  uint64_t rate;
  // Without a comma the port keeps its present rate. A comma with no number after it gives rate 0,
  // which is refused here, not replaced by 9600.
  if (*end == ',')
    rate = parse_unsigned_auto_base(end + 1, nullptr, 0);
  else
    rate = rate_programmed_in(static_cast<uint16_t>(port));
  program_if_valid(port, rate);
}

}  // namespace

void uart_program(uint16_t port, uint32_t rate) {
  if (rate == 0 || rate > uart_clock_rate) return;
  const uint32_t divisor = uart_clock_rate / rate;
  // Leaves the latch bit clear, so the next write reaches interrupt enable and not the divisor's
  // high byte.
  out(port, uart_line_control, line_control_8n1);
  out(port, uart_interrupt_enable, 0);
  out(port, uart_fifo_control, 0);
  out(port, uart_modem_control, modem_control_dtr_rts);

  uint8_t line_control = in(port, uart_line_control);
  out(port, uart_line_control, line_control | line_control_divisor_latch);
  out(port, uart_data, static_cast<uint8_t>(divisor));
  out(port, uart_interrupt_enable, static_cast<uint8_t>(divisor >> 8));
  out(port, uart_line_control, line_control & ~line_control_divisor_latch);
  early_console.serial_base = port;
}

void configure_early_serial() {
  configure_from_earlyprintk();
  if (early_console.serial_base == 0) configure_from_console();
}
