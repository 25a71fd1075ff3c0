// Every variable of the confidential-guest support that changes while the
// image runs, and the reset that puts them back as the image starts (see
// core/core_state.h for how the layers keep their state).
// confidential_guest_state.cpp defines them all.
#pragma once

#include "core_state.h"
#include "ghcb_protocol.h"
#include "memory_acceptance.h"
#include "memory_routines.h"
#include "sev_guest.h"
#include "tdx_guest.h"

// The 32-bit entry's #VC table and its descriptor (vc_exception32.S).
extern uint8_t vc_idt_32[32 * 8];
extern uint8_t vc_idt_32_descriptor[6];

// Resets the confidential-guest variables and those of the core they use.
inline void reset_confidential_guest_state() {
  reset_core_state();
  memory_encryption_status = 0;
  memory_encryption_mask = 0;
  evict_after_validate = 0;
  ghcb_protocol_version = 0;
  svsm_guest_vmpl = 0;
  svsm_calling_area_address = 0;
  snp_guest_detected = 0;
  encryption_probe_word = 0;
  memory_fill(&cpuid_table_copy, 0, sizeof cpuid_table_copy);
  cpuid_standard_max = 0;
  cpuid_hypervisor_max = 0;
  cpuid_extended_max = 0;
  memory_fill(ghcb_page, 0, sizeof ghcb_page);
  active_ghcb = nullptr;
  tdx_guest_checked = 0;
  tdx_guest_present = 0;
  tdx_ports_failed = 0;
  unaccepted_table_pointer = nullptr;
  memory_fill(vc_idt_32, 0, sizeof vc_idt_32);
  memory_fill(vc_idt_32_descriptor, 0, sizeof vc_idt_32_descriptor);
  memory_fill(fatal_error_buffer, 0, sizeof fatal_error_buffer);
}
