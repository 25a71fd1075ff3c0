/*
 * Writes gates into the shared boot_interrupt_table and loads it in two stages, then loads an
 * empty one at the end. A stage sets its gates before loading, and gates it does not set keep
 * their contents.
 */
#include "interrupt_tables.h"

#include "ghcb_protocol.h"
#include "hardware.h"
#include "sev_guest.h"

namespace {

// Splits the handler address over three fields: 0x123456789abcdef0 gives low 0xdef0, middle 0x9abc
// and high 0x12345678.
void set_gate(unsigned vector, uint64_t handler) {
  interrupt_gate& g = boot_interrupt_table[vector];
  g.offset_low = static_cast<uint16_t>(handler);
  g.selector = boot_code64_selector;
  g.ist = 0;
  g.type = boot_gate_type;
  g.offset_middle = static_cast<uint16_t>(handler >> 16);
  g.offset_high = static_cast<uint32_t>(handler >> 32);
  g.reserved = 0;
}

uint64_t address_of(void (*entry)()) { return reinterpret_cast<uintptr_t>(entry); }

void load_table() {
  descriptor_table_register idt;
  idt.limit = boot_interrupt_table_limit;
  idt.base = reinterpret_cast<uintptr_t>(boot_interrupt_table);
  hw_load_idt(idt);
}

}  // namespace

void load_early_vc_idt() {
  set_gate(vector_vmm_communication, address_of(vc_entry_early));
  load_table();
}

void load_boot_idt() {
  set_gate(vector_page_fault, address_of(page_fault_entry));
  set_gate(vector_nmi, address_of(nmi_entry));
  set_gate(vector_vmm_communication, (memory_encryption_status & sev_status_es) ? address_of(vc_entry) : 0);
  load_table();
}

void count_early_nmi(exception_register_frame*, uint64_t) { ++early_nmi_count; }

void teardown_boot_idt() {
  // Done while the gates are still loaded; afterwards an exception finds no handler.
  shutdown_ghcb_page();
  descriptor_table_register empty;
  empty.limit = 0;
  empty.base = 0;
  hw_load_idt(empty);
}
