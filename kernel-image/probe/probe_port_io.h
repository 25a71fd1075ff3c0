// Port I/O of the probe: the first serial port for its report and the
// isa-debug-exit device through which it leaves QEMU. Position
// independent (no data): usable from the identity map and the virtual
// address alike.
#pragma once

#include <stdint.h>

inline constexpr uint16_t probe_serial_port = 0x3f8;
// QEMU's isa-debug-exit device: writing v ends QEMU with status (v << 1) | 1.
inline constexpr uint16_t probe_exit_port = 0xf4;
inline constexpr uint8_t probe_exit_ok = 0x10;    // QEMU exits with 33
inline constexpr uint8_t probe_exit_fail = 0x11;  // QEMU exits with 35

inline void probe_out_byte(uint16_t port, uint8_t value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

inline uint8_t probe_in_byte(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

// 115200 baud, 8 data bits, no parity, one stop bit, FIFOs on.
void probe_serial_init();
void probe_serial_write(const char* text);

// Leaves QEMU through isa-debug-exit; halts for good where there is none.
[[noreturn]] void probe_exit(uint8_t code);
