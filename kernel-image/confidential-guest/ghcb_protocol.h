// The GHCB (guest-hypervisor communication block) of SEV-ES and SEV-SNP
// guests: the page's fields, the call that hands it to the hypervisor,
// its set-up, registration and shutdown, the report of unsupported SNP
// features, and the SNP page operations built on the GHCB MSR protocol:
// page-state changes, validation (PVALIDATE at VMPL 0, otherwise through
// the SVSM) and range validation for memory acceptance.
#pragma once

#include <stdint.h>

// The 4 KiB page, as the hypervisor reads it.
struct ghcb_block {
  uint8_t bytes[4096];
};

// Field offsets inside the page (u64 fields unless noted).
enum : uint32_t {
  ghcb_xss = 0x140,
  ghcb_rax = 0x1f8,
  ghcb_rcx = 0x308,
  ghcb_rdx = 0x310,
  ghcb_rbx = 0x318,
  ghcb_exit_code = 0x390,
  ghcb_exit_info_1 = 0x398,
  ghcb_exit_info_2 = 0x3a0,
  ghcb_scratch = 0x3a8,
  ghcb_xcr0 = 0x3e8,
  ghcb_valid_bitmap = 0x3f0,  // 16 bytes: bit n marks the field at 8 * n
  ghcb_shared_buffer = 0x800,
  ghcb_shared_buffer_size = 2032,
  ghcb_version_field = 0xffa,  // u16
  ghcb_usage_field = 0xffc,    // u32, 0 = standard layout
};

// The page (zero-initialised data, page-aligned) and the pointer to it
// while it is usable (null before set-up and after shutdown: every
// request then goes through the GHCB MSR protocol).
extern uint8_t ghcb_page[4096];
extern ghcb_block* active_ghcb;

// Field access. Setting a field sets its valid bit.
uint64_t ghcb_get(const ghcb_block* ghcb, uint32_t offset);
void ghcb_set(ghcb_block* ghcb, uint32_t offset, uint64_t value);
bool ghcb_is_valid(const ghcb_block* ghcb, uint32_t offset);
// Clears the request state: exit code 0 and both valid-bitmap words 0.
void ghcb_clear_request(ghcb_block* ghcb);

// Sets usage, version, exit code and both information words, hands the
// page to the hypervisor and returns 0 when the low 32 bits of exit
// information 1 come back 0, else 1.
int ghcb_hypervisor_call(ghcb_block* ghcb, uint64_t exit_code, uint64_t info1, uint64_t info2);

// Makes ghcb_page shared and usable: decrypted in the identity map,
// cleared, the decoder prepared, registered with the hypervisor under SNP.
// False when the mapping cannot be changed.
bool setup_ghcb_page();
// Before the jump to the kernel proper: the page encrypted (private and
// validated again under SNP) and unmapped, active_ghcb null. Needs RDRAND
// (the kernel proper's only randomness then). Does nothing without a page.
void shutdown_ghcb_page();
bool is_ghcb_page(uint64_t address);
// Registration request 0x012; a response other than 0x013 with the same
// frame ends the guest with (1, 0).
void register_ghcb_page(uint64_t physical_address);

// Returns unless an SNP guest runs with features this image does not
// support; then asks the hypervisor through the page to end the guest,
// naming them.
void report_unsupported_snp_features();

// Page-state change of one 4 KiB page through the MSR protocol (the MSR's
// previous content restored); a failure ends the guest with (1, 1).
enum : uint64_t { page_state_private = 1, page_state_shared = 2 };
void snp_page_state_change(uint64_t physical_address, uint64_t operation);

// Both do nothing unless the guest runs under SNP.
void make_page_private(uint64_t physical_address);
void make_page_shared(uint64_t physical_address);

// Validates (or rescinds) one 4 KiB page: PVALIDATE at VMPL 0, the SVSM's
// PVALIDATE call otherwise. A failure ends the guest with (1, 2).
void validate_page(uint64_t virtual_address, uint64_t physical_address, bool validate, uint64_t calling_area,
                   uint64_t calling_area_physical);

// One SVSM call: the registers in and out, through the calling area.
struct svsm_call_block {
  uint64_t calling_area;
  uint64_t rax_in, rcx_in, rdx_in, r8_in, r9_in;
  uint64_t rax_out, rcx_out, rdx_out, r8_out, r9_out;
};
// 0, -11 (busy or incomplete: try again) or -22.
int svsm_call_via_msr(svsm_call_block* call);

// Makes every 4 KiB page of [start, end) private and validated.
void validate_snp_pages(uint64_t start, uint64_t end);

// True when the processor offers RDRAND; halts otherwise.
bool check_sev_es_cpu_features();
