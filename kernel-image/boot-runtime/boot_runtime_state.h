// Every variable of the boot-protocol run-time that changes while the
// image runs, and the reset that puts them back as the image starts (see
// core/core_state.h for how the layers keep their state).
// boot_runtime_state.cpp defines them all.
#pragma once

#include <stdint.h>

#include "confidential_guest_state.h"
#include "core_state.h"
#include "identity_map.h"
#include "interrupt_tables.h"
#include "memory_routines.h"
#include "paging_mode.h"
#include "paging_switch.h"
#include "payload_state.h"

// All 52 bits of a physical address: the mask before the memory-encryption
// bit is taken out of it.
inline constexpr uint64_t physical_address_mask_at_start = 0xfffffffffffff;

// What the trampoline area held before the paging switch borrowed it
// (paging_switch.cpp).
extern uint8_t trampoline_save_area[trampoline_area_size];

// Resets the run-time's variables and those of every layer it uses.
inline void reset_boot_runtime_state() {
  reset_core_state();
  reset_payload_state();
  reset_confidential_guest_state();
  paging_mode = paging_mode_4_level;
  trampoline_address = 0;
  memory_fill(trampoline_save_area, 0, sizeof trampoline_save_area);
  identity_map = {};
  identity_map_pool = {};
  top_level_table = nullptr;
  physical_address_mask = physical_address_mask_at_start;
  for (interrupt_gate& gate : boot_interrupt_table) gate = {};
  early_nmi_count = 0;
}
