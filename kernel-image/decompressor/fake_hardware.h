// Host stand-in for the hardware facade (hardware.h), linked into host
// tests instead of hardware64.cpp. It models what the console touches:
// 16550 UARTs at chosen ports, a log of every port access, text memory at
// the two fixed VGA addresses, and a halt that ends the process.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "build_constant_record.h"

// Exit status of the process when image code halts the processor; standard
// error then holds fake_console_transcript().
inline constexpr int fake_halt_exit_status = 86;

// Forgets every UART, log, transcript, region and build constant, and sets
// up text memory of the default size (the 32 KiB VGA window) at both fixed
// addresses. Tests call it first, so that the transcript a halt prints
// holds only their own output.
void fake_hardware_reset();

struct fake_port_access {
  char kind;  // 'i' byte read, 'b' byte write, 'w' word write
  uint16_t port;
  uint16_t value;
  bool operator==(const fake_port_access &) const = default;
};
const std::vector<fake_port_access> &fake_port_log();
void fake_port_log_clear();

// A 16550 at base: data and divisor latch, line and modem control, and a
// line status that reports the transmitter empty unless it is stuck.
// Ports nobody models read as 0xff.
void fake_uart_attach(uint16_t base);
std::string fake_uart_output(uint16_t base);  // bytes sent while the latch was closed
uint16_t fake_uart_divisor(uint16_t base);
void fake_uart_set_divisor(uint16_t base, uint16_t divisor);
uint8_t fake_uart_line_control(uint16_t base);
uint8_t fake_uart_modem_control(uint16_t base);
void fake_uart_set_stuck(uint16_t base, bool stuck);

// Number of hw_cpu_relax calls since the reset.
unsigned long fake_relax_count();

// Replaces the memory at a fixed physical address by a buffer of exactly
// bytes bytes (so the sanitizers see any access beyond it), filled with
// fill. hw_fixed_memory aborts for ranges outside every region.
void fake_memory_region(uint64_t physical, size_t bytes, uint8_t fill = 0);
uint8_t *fake_memory(uint64_t physical);

// The build constants image_build_constants() returns; reset to zeros with
// the two PC serial ports 0x3f8 and 0x2f8.
build_constant_record &fake_build_constants();

// Everything the console has written since the reset.
const std::string &fake_console_transcript();
