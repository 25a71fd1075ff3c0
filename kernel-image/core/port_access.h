// The three port operations through which all console port access goes,
// filled at run time (never by a pointer initialiser) so that a TDX guest
// can swap in its own.
#pragma once

#include <stdint.h>

struct port_access_table {
  uint8_t (*in_byte)(uint16_t port);
  void (*out_byte)(uint8_t value, uint16_t port);
  void (*out_word)(uint16_t value, uint16_t port);
};

extern port_access_table port_access;

// The defaults: the processor's port instructions.
uint8_t port_in_byte(uint16_t port);
void port_out_byte(uint8_t value, uint16_t port);
void port_out_word(uint16_t value, uint16_t port);

// Puts the three defaults into port_access.
void install_default_port_operations();
