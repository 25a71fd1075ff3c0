#include "port_access.h"

#include "hardware.h"

uint8_t port_in_byte(uint16_t port) { return hw_port_in_byte(port); }

void port_out_byte(uint8_t value, uint16_t port) { hw_port_out_byte(value, port); }

void port_out_word(uint16_t value, uint16_t port) { hw_port_out_word(value, port); }

void install_default_port_operations() {
  // Assigned here, not initialised statically: the image carries no
  // pointers that would need relocating.
  port_access.in_byte = port_in_byte;
  port_access.out_byte = port_out_byte;
  port_access.out_word = port_out_word;
}
