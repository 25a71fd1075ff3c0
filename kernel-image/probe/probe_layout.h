// Facts about the probe that its identity-mapped and its virtual-address
// code share: link addresses, the boot state handed from one to the
// other, and the symbols of the linker script and the assembly files.
#pragma once

#include <stdint.h>

#include "page_tables.h"

inline constexpr uint64_t probe_link_virtual_base = 0xffffffff81000000;
inline constexpr uint64_t probe_two_mib = 0x200000;

// Filled by the identity-mapped set-up, read at the virtual address.
struct probe_boot_state {
  uint64_t boot_params;     // physical address of the boot_parameter_record
  uint64_t entry_physical;  // where the loader entered us
  uint64_t physical_base;   // where _text really is
  uint64_t virtual_base;    // where _text runs: its relocated 64-bit reference
  uint64_t footprint;       // _end - _text
  uint32_t la57;            // 5-level paging was on at entry
  uint64_t entry_cr3;       // CR3 at entry, and a copy of the table it named
  uint64_t entry_top_table[512];
  page_table_pool tables;
};

extern "C" {
extern probe_boot_state probe_state;
extern uint8_t _text[], _end[];
// .quad _text in the data segment: relocated like every 64-bit field.
extern const uint64_t probe_text_reference;
}
