// Host stand-in for the 16-bit set-up's machine (setup/setup_hardware16.h
// and setup/bios_call.h): the BIOS services the set-up calls, real-mode
// memory below 1 MiB + 64 KiB with an A20 gate, and the set-up's data
// segment. Ports, CPUID and MSRs stay fake_hardware's; the keyboard
// controller and port 0x92 answer here through its port hook.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "bios_call.h"
#include "e820_entry.h"

inline constexpr uint16_t fake_setup_segment = 0x1000;

struct fake_bios_call {
  uint8_t number;
  bios_registers in;
};

// A hard disk behind int 0x13 (BIOS drives 0x80, 0x81, ... in order).
struct fake_disk {
  uint64_t sectors = 2048;
  uint16_t bytes_per_sector = 512;
  bool edd = true;  // answers the EDD check (AH 0x41)
  std::vector<uint8_t> first_sector = std::vector<uint8_t>(512);
  bool read_fails = false;
};

struct fake_bios_machine {
  std::vector<fake_disk> disks;
  // int 0x15 E820: the entries; the call (0-based) that answers with a
  // wrong signature or with carry set, -1 for none.
  std::vector<e820_entry> e820;
  int e820_bad_signature_call = -1;
  int e820_carry_call = -1;
  // int 0x15 E801: carry when unsupported, else AX, BX, CX, DX.
  bool e801_supported = true;
  uint16_t e801_ax = 0, e801_bx = 0, e801_cx = 0, e801_dx = 0;
  uint16_t extended_memory_k = 0;  // int 0x15 AH 0x88
  // The A20 gate and who can open it.
  bool a20_open = false;
  bool bios_opens_a20 = false;
  bool keyboard_controller = true;  // absent: its ports read 0xff
  bool controller_opens_a20 = false;
  bool port92_opens_a20 = false;
  // Whatever the teletype printed.
  std::string teletype;
  // Every call, in order.
  std::vector<fake_bios_call> calls;
  // Far calls of the loader's hook (segment:offset).
  std::vector<uint32_t> far_calls;
  bool interrupts_off = false;
  uint32_t stack_pointer = 0xfff0;
  bool alignment_check_toggles = true;
};

fake_bios_machine& fake_bios();
// Forgets everything: fresh machine, memory cleared, A20 closed.
void fake_bios_reset();
// Linear memory (below 1 MiB + 64 KiB), without the A20 wrap.
uint8_t* fake_real_memory(uint32_t linear);

// The calls of one interrupt number with AH (or AX when ax is true).
std::vector<bios_registers> fake_bios_calls(uint8_t number, uint16_t function, bool ax = true);
