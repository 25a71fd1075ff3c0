// The GHCB page's life: set-up on the first #VC exception after the move,
// the unsupported-feature report, and the shutdown before the jump to the
// kernel proper. These change the page's identity mapping.
#include "early_console.h"
#include "ghcb_protocol.h"
#include "hardware.h"
#include "identity_map_calls.h"
#include "instruction_decoder.h"
#include "memory_routines.h"
#include "sev_guest.h"

namespace {
uint64_t page_address() { return reinterpret_cast<uintptr_t>(ghcb_page); }
constexpr uint64_t exit_termination_request = 0x8000fffe;
}  // namespace

bool setup_ghcb_page() {
  if (set_page_decrypted(page_address())) return false;
  memory_fill(ghcb_page, 0, sizeof ghcb_page);
  active_ghcb = reinterpret_cast<ghcb_block*>(ghcb_page);
  init_instruction_attribute_tables();
  if (memory_encryption_status & sev_status_snp) register_ghcb_page(page_address());
  return true;
}

void shutdown_ghcb_page() {
  if (!active_ghcb) return;
  check_sev_es_cpu_features();
  // From here on page-state changes go through the MSR protocol.
  active_ghcb = nullptr;
  if (set_page_encrypted(page_address())) fatal_error_halt("Can't map GHCB page encrypted");
  if (set_page_non_present(page_address())) fatal_error_halt("Can't unmap GHCB page");
}

void report_unsupported_snp_features() {
  if (!(memory_encryption_status & sev_status_snp)) return;
  const uint64_t unsupported = unsupported_snp_features(memory_encryption_status);
  if (!unsupported) return;
  if (ghcb_protocol_version < 2)
    request_guest_termination(termination_set_general, termination_general_snp_unsupported);
  if (!active_ghcb && !setup_ghcb_page())
    request_guest_termination(termination_set_general, termination_general_snp_unsupported);
  ghcb_block* ghcb = active_ghcb;
  ghcb_clear_request(ghcb);
  ghcb_set(ghcb, ghcb_exit_code, exit_termination_request);
  // Reason set 0 in bits 3:0, reason code 2 in bits 11:4.
  ghcb_set(ghcb, ghcb_exit_info_1, 0x20);
  ghcb_set(ghcb, ghcb_exit_info_2, unsupported);
  hw_write_msr(msr_ghcb, page_address());
  hw_vmgexit();
  hw_halt_forever();
}
