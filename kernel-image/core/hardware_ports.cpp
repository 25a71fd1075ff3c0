// Port I/O, the pause of a polling loop and the final halt of the hardware
// facade. The instructions are the same in every processor mode the image
// runs code in, so this file is compiled into the 64-bit image and with
// -m16 into the 16-bit set-up.
#include "hardware.h"

uint8_t hw_port_in_byte(uint16_t port) {
  uint8_t value;
  asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port));
  return value;
}

void hw_port_out_byte(uint8_t value, uint16_t port) { asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port)); }

void hw_port_out_word(uint16_t value, uint16_t port) { asm volatile("outw %w0, %w1" : : "a"(value), "Nd"(port)); }

void hw_cpu_relax() { asm volatile("pause" : : : "memory"); }

void hw_halt_forever() {
  for (;;) asm volatile("cli\n\thlt" : : : "memory");
}
