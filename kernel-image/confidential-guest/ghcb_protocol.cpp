/*
 * Carries an SEV guest's requests to the hypervisor or the SVSM, either through the shared GHCB
 * page or through the GHCB MSR alone. A page request is built with ghcb_set and sent by
 * ghcb_hypervisor_call; registration, page-state changes and SVSM calls use the MSR protocol and
 * need no page. Both routes share one MSR, so page-state changes and SVSM calls save and restore
 * it. The make_page functions and validate_snp_pages pair a page-state change with a validation
 * step, and a failure in either ends the guest.
 */
#include "ghcb_protocol.h"

#include "cpu_features.h"
#include "early_console.h"
#include "hardware.h"
#include "sev_guest.h"

namespace {

// Volatile because the hypervisor rewrites the page during VMGEXIT, which the compiler cannot see.
// Suits only the 8-byte fields.
volatile uint64_t* field(const ghcb_block* ghcb, uint32_t offset) {
  return reinterpret_cast<volatile uint64_t*>(const_cast<uint8_t*>(ghcb->bytes) + offset);
}

uint64_t address_of(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

constexpr uint64_t svsm_result_incomplete = 0x80000000;
constexpr uint64_t svsm_result_busy = 0x80000007;
constexpr uint64_t svsm_core_pvalidate = 1;  // protocol 0, call 1
constexpr int error_try_again = -11;
constexpr int error_invalid = -22;

}  // namespace

uint64_t ghcb_get(const ghcb_block* ghcb, uint32_t offset) { return *field(ghcb, offset); }

void ghcb_set(ghcb_block* ghcb, uint32_t offset, uint64_t value) {
  *field(ghcb, offset) = value;
  // One valid bit per 8 bytes: the exit code at 0x390 is bit 114, that is bit 50 of the bitmap's
  // second word.
  const uint32_t bit = offset / 8;
  volatile uint64_t* valid = field(ghcb, ghcb_valid_bitmap + bit / 64 * 8);
  *valid = *valid | uint64_t{1} << (bit % 64);
}

bool ghcb_is_valid(const ghcb_block* ghcb, uint32_t offset) {
  const uint32_t bit = offset / 8;
  return (*field(ghcb, ghcb_valid_bitmap + bit / 64 * 8) >> (bit % 64)) & 1;
}

// Other fields keep their old values, but with their valid bits gone they no longer count as part
// of a request.
void ghcb_clear_request(ghcb_block* ghcb) {
  *field(ghcb, ghcb_exit_code) = 0;
  *field(ghcb, ghcb_valid_bitmap) = 0;
  *field(ghcb, ghcb_valid_bitmap + 8) = 0;
}

// Registers the request needs must be set with ghcb_set beforehand, as nothing is cleared here.
// Usage and version are written directly because they are narrower than 8 bytes: an 8-byte write
// at 0xffa would run past the page.
int ghcb_hypervisor_call(ghcb_block* ghcb, uint64_t exit_code, uint64_t info1, uint64_t info2) {
  *reinterpret_cast<volatile uint32_t*>(ghcb->bytes + ghcb_usage_field) = 0;
  *reinterpret_cast<volatile uint16_t*>(ghcb->bytes + ghcb_version_field) = ghcb_protocol_version;
  ghcb_set(ghcb, ghcb_exit_code, exit_code);
  ghcb_set(ghcb, ghcb_exit_info_1, info1);
  ghcb_set(ghcb, ghcb_exit_info_2, info2);
  // Identity mapped: the pointer is the page's physical address.
  hw_write_msr(msr_ghcb, address_of(ghcb));
  hw_vmgexit();
  // 0 is success; 1 (an exception to inject, in exit information 2) and
  // anything else is failure, which every caller here treats as fatal.
  return static_cast<uint32_t>(ghcb_get(ghcb, ghcb_exit_info_1)) == 0 ? 0 : 1;
}

bool is_ghcb_page(uint64_t address) {
  const uint64_t page = address_of(ghcb_page);
  // The first comparison keeps the subtraction from wrapping for addresses below the page.
  return address >= page && address - page < sizeof ghcb_page;
}

void register_ghcb_page(uint64_t physical_address) {
  const uint64_t frame = physical_address >> 12;
  // The low 12 bits carry the code and the rest the frame: for address 0x5000 the request is
  // 0x5012 and the only accepted response 0x5013.
  const uint64_t response = ghcb_msr_exchange(frame << 12 | ghcb_msr_register_request);
  if ((response & ghcb_msr_code_mask) != ghcb_msr_register_response || response >> 12 != frame)
    request_guest_termination(termination_set_boot, termination_ghcb_registration);
}

void snp_page_state_change(uint64_t physical_address, uint64_t operation) {
  // The MSR may hold the GHCB page's address, which later page requests and exception handling may
  // depend on.
  const uint64_t saved = hw_read_msr(msr_ghcb);
  // The frame fills bits 51:12 and the operation starts at bit 52. In the response, a nonzero
  // upper half is an error.
  const uint64_t response =
      ghcb_msr_exchange((physical_address & 0x000ffffffffff000) | operation << 52 | ghcb_msr_page_state_request);
  if ((response & ghcb_msr_code_mask) != ghcb_msr_page_state_response || response >> 32)
    request_guest_termination(termination_set_boot, termination_page_state_change);
  hw_write_msr(msr_ghcb, saved);
}

// The caller must keep interrupts off and have the request in the calling area already. The
// results go to the separate out fields, so the same block can be submitted again.
int svsm_call_via_msr(svsm_call_block* call) {
  const uint64_t saved = hw_read_msr(msr_ghcb);
  hw_write_msr(msr_ghcb, ghcb_msr_vmpl_request);  // target VMPL 0 in bits 39:32
  uint64_t registers[5] = {call->rax_in, call->rcx_in, call->rdx_in, call->r8_in, call->r9_in};
  auto* pending = const_cast<uint8_t*>(static_cast<volatile uint8_t*>(hw_fixed_memory(call->calling_area, 1)));
  // The SVSM clears this byte when it takes the call, so a 1 found afterwards means the call was
  // not handled and the registers hold no result.
  __atomic_store_n(pending, 1, __ATOMIC_SEQ_CST);
  hw_vmgexit_with_registers(registers);
  // The SVSM runs on the same memory: take the flag back atomically.
  const uint8_t still_pending = __atomic_exchange_n(pending, 0, __ATOMIC_SEQ_CST);
  call->rax_out = registers[0];
  call->rcx_out = registers[1];
  call->rdx_out = registers[2];
  call->r8_out = registers[3];
  call->r9_out = registers[4];
  // Read before the saved value goes back, which would overwrite the response.
  const uint64_t response = hw_read_msr(msr_ghcb);
  hw_write_msr(msr_ghcb, saved);
  if (still_pending || (response & ghcb_msr_code_mask) != ghcb_msr_vmpl_response || response >> 32)
    return error_invalid;
  if (call->rax_out == svsm_result_incomplete || call->rax_out == svsm_result_busy) return error_try_again;
  return call->rax_out ? error_invalid : 0;
}

void validate_page(uint64_t virtual_address, uint64_t physical_address, bool validate, uint64_t calling_area,
                   uint64_t calling_area_physical) {
  if (svsm_guest_vmpl == 0) {
    const pvalidate_result r = hw_pvalidate(virtual_address, false, validate);
    // Carry: the page already was in the requested state.
    if (r.code || r.carry) request_guest_termination(termination_set_boot, termination_validation);
  } else {
    svsm_call_block call{};
    // Interrupts stay off from filling the area until the final result, since a handler using the
    // same calling area would overwrite the request.
    const bool interrupts = hw_save_and_disable_interrupts();
    // The request: one entry at offset 16 (count 1, index 0 at offset 8);
    // bits 1:0 page size 4 KiB, bit 2 the action, bit 3 ignore-unchanged 0.
    auto* area = static_cast<volatile uint8_t*>(hw_fixed_memory(calling_area, 24));
    *reinterpret_cast<volatile uint16_t*>(area + 8) = 1;
    *reinterpret_cast<volatile uint16_t*>(area + 10) = 0;
    *reinterpret_cast<volatile uint32_t*>(area + 12) = 0;
    *reinterpret_cast<volatile uint64_t*>(area + 16) = (physical_address & ~uint64_t{0xfff}) | (validate ? 4 : 0);
    call.calling_area = calling_area;
    call.rax_in = svsm_core_pvalidate;
    // The request starts 8 bytes in, because the area's first byte is the pending flag.
    call.rcx_in = calling_area_physical + 8;
    int result;
    // A retry sends the same registers but does not rewrite the request in the area.
    while ((result = svsm_call_via_msr(&call)) == error_try_again) {
    }
    if (result) request_guest_termination(termination_set_boot, termination_validation);
    hw_restore_interrupts(interrupts);
  }
  // The volatile reads happen although their values are unused. A rescinded page is left alone, as
  // a private access to it would raise #VC.
  if (validate && evict_after_validate) {
    const auto* page = static_cast<const volatile uint8_t*>(hw_fixed_memory(virtual_address, 4096));
    (void)page[0];
    (void)page[4095];
  }
}

// The page must be assigned to the guest before it can be validated, so the state change comes
// first. Virtual and physical address are equal under the identity map.
void make_page_private(uint64_t physical_address) {
  if (!(memory_encryption_status & sev_status_snp)) return;
  snp_page_state_change(physical_address, page_state_private);
  validate_page(physical_address, physical_address, true, svsm_calling_area_address, svsm_calling_area_address);
}

// The reverse order: validation is rescinded while the page still belongs to the guest.
void make_page_shared(uint64_t physical_address) {
  if (!(memory_encryption_status & sev_status_snp)) return;
  validate_page(physical_address, physical_address, false, svsm_calling_area_address, svsm_calling_area_address);
  snp_page_state_change(physical_address, page_state_shared);
}

// Does not check for SNP, unlike the two functions above, so the caller must. An empty range does
// nothing; an end inside a page includes that page: 0x1000 to 0x2800 covers 0x1000 and 0x2000.
void validate_snp_pages(uint64_t start, uint64_t end) {
  for (uint64_t page = start; page < end; page += 4096) {
    snp_page_state_change(page, page_state_private);
    validate_page(page, page, true, svsm_calling_area_address, svsm_calling_area_address);
  }
}

// Never returns false: without RDRAND the guest halts here.
bool check_sev_es_cpu_features() {
  if (!cpu_feature_present(cpu_feature_rdrand))
    fatal_error_halt("RDRAND instruction not supported - no trusted source of randomness available\n");
  return true;
}
