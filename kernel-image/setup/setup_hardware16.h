// The 16-bit set-up's side of the hardware facade: what only real mode
// has (segments, far memory, the stack pointer, the alignment-check flag,
// the loader's mode-switch hook and the switch itself). Ports, CPUID, MSRs,
// CR0 and the halt are core/hardware.h's. In the set-up these are real
// instructions (setup_hardware16.cpp); host tests link the fake BIOS
// machine (test-fakes/fake_bios.cpp) instead.
#pragma once

#include <stdint.h>

// Memory at segment:offset (linear segment * 16 + offset, wrapped at
// 1 MiB while the A20 line is closed).
uint8_t hw16_far_read8(uint16_t segment, uint16_t offset);
uint16_t hw16_far_read16(uint16_t segment, uint16_t offset);
uint32_t hw16_far_read32(uint16_t segment, uint16_t offset);
void hw16_far_write8(uint16_t segment, uint16_t offset, uint8_t value);
void hw16_far_write16(uint16_t segment, uint16_t offset, uint16_t value);
void hw16_far_write32(uint16_t segment, uint16_t offset, uint32_t value);

// Copies words 16-bit words from source_segment:source to segment:offset
// (offsets stay inside their segments), one word at a time in ascending
// order: a copy onto a range that starts n words further on in the same
// memory repeats the source's first n words to its end.
void hw16_far_copy_words(uint16_t segment, uint16_t offset, uint16_t source_segment, uint16_t source, uint16_t words);

// The set-up's data segment (ds), and the offset in it of an object of
// the set-up (what goes into a register for the BIOS).
uint16_t hw16_data_segment();
uint16_t hw16_data_offset(const void* object);
// The object at an offset of the set-up's data segment (the heap).
void* hw16_data_pointer(uint16_t offset);

// The current stack pointer (an offset in the data segment).
uint32_t hw16_stack_pointer();

// Whether the alignment-check flag (EFLAGS bit 18) can be toggled: a 486
// or later.
bool hw16_flags_ac_toggles();

// Interrupts off.
void hw16_interrupts_off();

// Far call of the loader's mode-switch hook (segment:offset as stored in
// realmode_swtch: offset in the low half).
void hw16_far_call(uint32_t segment_offset);

// Loads the null interrupt table and the descriptor table, enters
// protected mode and continues at entry with esi = record (linear).
extern "C" [[noreturn]] __attribute__((regparm(0))) void hw16_enter_protected_mode(uint32_t entry, uint32_t record);
