// The decompressor's one interrupt table (32 gates in initialised data),
// loaded in two stages and emptied before the jump to the kernel proper.
#pragma once

#include <stdint.h>

#include "exception_frame.h"

// A 64-bit gate descriptor.
struct __attribute__((packed)) interrupt_gate {
  uint16_t offset_low;
  uint16_t selector;  // 0x10, the image's 64-bit code segment
  uint8_t ist;        // 0
  uint8_t type;       // 0x8f: present, ring 0, 64-bit trap gate
  uint16_t offset_middle;
  uint32_t offset_high;
  uint32_t reserved;
};
static_assert(sizeof(interrupt_gate) == 16);

inline constexpr unsigned boot_interrupt_gate_count = 32;
inline constexpr uint16_t boot_interrupt_table_limit = boot_interrupt_gate_count * 16 - 1;  // 0x1ff
inline constexpr uint16_t boot_code64_selector = 0x10;
inline constexpr uint8_t boot_gate_type = 0x8f;

enum : unsigned {
  vector_nmi = 2,
  vector_page_fault = 14,
  vector_vmm_communication = 29,
};

extern interrupt_gate boot_interrupt_table[boot_interrupt_gate_count];

// NMIs seen since the boot table was loaded.
extern uint32_t early_nmi_count;

// Before the self-move (64-bit entry): only gate 29 -> vc_entry_early.
extern "C" void load_early_vc_idt();

// After the self-move (relocated entry, right after clearing the zero-
// initialised data): gate 14 -> page_fault_entry, gate 2 -> nmi_entry,
// gate 29 -> vc_entry under SEV-ES, otherwise with handler address 0.
extern "C" void load_boot_idt();

// Releases the GHCB page and loads an empty table (limit 0, base 0).
void teardown_boot_idt();

// The handler of nmi_entry.
extern "C" void count_early_nmi(exception_register_frame* frame, uint64_t error_code);

// The entry stubs (exception_entries64.S): each builds an
// exception_register_frame on the interrupted stack, calls its handler with
// (frame, error code), restores the registers and returns from the
// exception. nmi_entry pushes a zero error code first.
#pragma GCC visibility push(hidden)
extern "C" {
void page_fault_entry();  // -> handle_boot_page_fault
void nmi_entry();         // -> count_early_nmi
void vc_entry_early();    // -> handle_vc_exception_early
void vc_entry();          // -> handle_vc_exception
}
#pragma GCC visibility pop
