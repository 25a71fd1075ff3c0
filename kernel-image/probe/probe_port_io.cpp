/*
 * Drives the first serial port and the exit device by plain port writes; probe_serial_init must
 * run before text is written.
 */
#pragma GCC visibility push(hidden)
#include "probe_port_io.h"

void probe_serial_init() {
  const uint16_t base = probe_serial_port;
  probe_out_byte(base + 1, 0x00);  // interrupts off
  probe_out_byte(base + 3, 0x80);  // divisor latch
  probe_out_byte(base + 0, 0x01);  // 115200 / 1
  probe_out_byte(base + 1, 0x00);
  probe_out_byte(base + 3, 0x03);  // 8N1, latch closed
  probe_out_byte(base + 2, 0xc7);  // FIFOs on and cleared
  probe_out_byte(base + 4, 0x03);  // DTR, RTS
}

void probe_serial_write(const char* text) {
  for (; *text; ++text) {
    // Waits for the transmit holding register to empty, but for at most 0x100000 polls, so a stuck
    // port cannot hang the run.
    for (unsigned polls = 0; polls < 0x100000 && !(probe_in_byte(probe_serial_port + 5) & 0x20); ++polls) {
    }
    probe_out_byte(probe_serial_port, static_cast<uint8_t>(*text));
  }
}

void probe_exit(uint8_t code) {
  probe_out_byte(probe_exit_port, code);
  for (;;) asm volatile("cli; hlt");
}
