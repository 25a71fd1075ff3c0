// Calling the BIOS from the 16-bit set-up: every software interrupt goes
// through bios_call with a full register block.
#pragma once

#include <stdint.h>

// All registers, in the order a pop-all instruction consumes them, then
// the segment registers and the flags: 44 bytes.
struct bios_registers {
  uint32_t edi, esi, ebp, esp_ignored, ebx, edx, ecx, eax;
  uint16_t gs, fs, es, ds;
  uint32_t eflags;
};
static_assert(sizeof(bios_registers) == 44);

inline constexpr uint32_t flags_carry = 1u << 0;
inline constexpr uint32_t flags_zero = 1u << 6;

// Loads every register from in, performs interrupt number, and stores
// every register (flags included) to out when out is not null.
extern "C" __attribute__((regparm(0))) void bios_call(uint8_t number, const bios_registers* in, bios_registers* out);

// A fresh block: all 0 except ds and es (the set-up's data segment), fs
// and gs (the current ones) and the flags (carry set).
bios_registers fresh_bios_registers();

// The common call: interrupt number with EAX to EDX set and the rest as
// fresh_bios_registers gives them; the registers afterwards.
bios_registers bios_int(uint8_t number, uint32_t eax, uint32_t ebx = 0, uint32_t ecx = 0, uint32_t edx = 0);

// The low 16 bits of a 32-bit register, and its bytes.
inline uint16_t low16(uint32_t r) { return static_cast<uint16_t>(r); }
inline uint8_t low8(uint32_t r) { return static_cast<uint8_t>(r); }
inline uint8_t high8(uint32_t r) { return static_cast<uint8_t>(r >> 8); }
