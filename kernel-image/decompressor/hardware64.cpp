// The hardware facade on the real machine: 64-bit code running identity
// mapped, with interrupts off.
#include "hardware.h"

uint8_t hw_port_in_byte(uint16_t port) {
  uint8_t value;
  asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port));
  return value;
}

void hw_port_out_byte(uint8_t value, uint16_t port) {
  asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port));
}

void hw_port_out_word(uint16_t value, uint16_t port) {
  asm volatile("outw %w0, %w1" : : "a"(value), "Nd"(port));
}

void hw_cpu_relax() { asm volatile("pause" : : : "memory"); }

void hw_halt_forever() {
  for (;;) asm volatile("cli\n\thlt" : : : "memory");
}

volatile void *hw_fixed_memory(uint64_t physical, size_t) {
  return reinterpret_cast<volatile void *>(static_cast<uintptr_t>(physical));
}

void hw_console_observe(const char *) {}
