/*
 * Finds out which grade of SEV is active and prepares the guest for it.
 * enable_memory_encryption_guest drives the set-up: it reads the status MSR, looks for the
 * confidential-computing blob, copies the CPUID table, learns about an SVSM, then negotiates the
 * GHCB protocol and records the status and encryption mask in globals. The order matters, since
 * the SVSM step edits the copied table and the feature query needs the negotiated version.
 * detect_snp_guest and read_encryption_status work without that set-up. Inconsistencies end in a
 * termination request or a halt, not in an error return.
 */
#include "sev_guest.h"

#include "cpu_features.h"
#include "early_console.h"
#include "ghcb_protocol.h"
#include "hardware.h"
#include "physical_reads.h"
#include "setup_data.h"
#include "setup_data_walk.h"

namespace {

constexpr uint32_t cpuid_extended_max_leaf = 0x80000000;
constexpr uint32_t cpuid_memory_encryption_leaf = 0x8000001f;
constexpr uint32_t memory_encryption_sev = 1u << 1;        // EAX of that leaf
constexpr uint32_t memory_encryption_svsm = 1u << 28;      // EAX: an SVSM is present
constexpr uint32_t memory_encryption_coherent = 1u << 31;  // EBX: no eviction needed
constexpr uint32_t memory_encryption_bit_position = 0x3f;  // EBX bits 5:0
// Bits 0, 1, 2, 7, 8, 9, 11, 14, 17 and 23 are tolerated.
constexpr uint64_t snp_unsupported_mask = 0xffffffffff7db478;
constexpr uint64_t hypervisor_feature_snp = 1u << 0;
constexpr uint64_t hypervisor_feature_multiple_vmpls = 1u << 5;

// CPUID reports SEV: a leaf 0x8000001f with its SEV bit.
bool sev_reported_by_cpuid() {
  // The highest extended leaf is asked first, because a leaf above it returns nothing meaningful.
  if (hw_cpuid(cpuid_extended_max_leaf, 0).eax < cpuid_memory_encryption_leaf) return false;
  return (hw_cpuid(cpuid_memory_encryption_leaf, 0).eax & memory_encryption_sev) != 0;
}

void set_evict_after_validate() {
  evict_after_validate = (hw_cpuid(cpuid_memory_encryption_leaf, 0).ebx & memory_encryption_coherent) ? 0 : 1;
}

// Copies the blob's CPUID table and learns the range maxima from the
// entries in use (only the first count: the rest are zeros, which would
// read as function 0 with EAX 0).
void copy_cpuid_table(const cc_blob& blob) {
  if (!blob.cpuid_table_address || blob.cpuid_table_length < 4096)
    request_guest_termination(termination_set_boot, termination_cpuid_table);
  physical_read(&cpuid_table_copy, blob.cpuid_table_address, sizeof cpuid_table_copy);
  const uint32_t count = cpuid_table_copy.count;
  // This bound keeps the loop below, and the one in learn_svsm, inside the 64 entries.
  if (count == 0 || count > snp_cpuid_table_entries)
    request_guest_termination(termination_set_boot, termination_cpuid_table);
  for (uint32_t i = 0; i < count; ++i) {
    const snp_cpuid_entry& e = cpuid_table_copy.entries[i];
    if (e.function == 0) cpuid_standard_max = e.eax;
    if (e.function == 0x40000000) cpuid_hypervisor_max = e.eax;
    if (e.function == 0x80000000) cpuid_extended_max = e.eax;
  }
}

// Below VMPL 0 an SVSM runs the guest: its level and calling area come
// from the secrets page.
void learn_svsm(const cc_blob& blob) {
  // RMPADJUST may change another VMPL's permissions only from VMPL 0.
  constexpr uint64_t target_vmpl1_no_permissions = 1;
  // A result of 0 means the instruction succeeded, so the guest runs at VMPL 0 and svsm_guest_vmpl
  // stays as it is.
  if (hw_rmpadjust(reinterpret_cast<uintptr_t>(ghcb_page), false, target_vmpl1_no_permissions) == 0) return;
  if (!blob.secrets_address || blob.secrets_length != 4096)
    request_guest_termination(termination_set_boot, termination_secrets_page);
  if (physical_load<uint64_t>(blob.secrets_address + secrets_svsm_size_offset) == 0)
    request_guest_termination(termination_set_boot, termination_no_svsm);
  const uint8_t vmpl = physical_load<uint8_t>(blob.secrets_address + secrets_svsm_guest_vmpl_offset);
  // RMPADJUST has just shown that this is not VMPL 0, so a secrets page claiming 0 contradicts it.
  if (vmpl == 0) request_guest_termination(termination_set_boot, termination_svsm_vmpl0);
  svsm_guest_vmpl = vmpl;
  const uint64_t area = physical_load<uint64_t>(blob.secrets_address + secrets_svsm_calling_area_offset);
  if (area % 4096) request_guest_termination(termination_set_boot, termination_svsm_calling_area);
  svsm_calling_area_address = area;
  // Marks the SVSM in the copied table, so code that reads the leaf from there sees it. Needs
  // copy_cpuid_table to have run, which filled the entries and checked the count.
  for (uint32_t i = 0; i < cpuid_table_copy.count; ++i) {
    snp_cpuid_entry& e = cpuid_table_copy.entries[i];
    if (e.function == cpuid_memory_encryption_leaf) e.eax |= memory_encryption_svsm;
  }
}

}  // namespace

uint64_t find_cc_blob(const boot_parameter_record* record) {
  uint64_t array;
  uint32_t count;
  // Zero means success here. Without EFI tables, or without the blob's entry among them, the
  // setup_data chain is tried next.
  if (efi_config_table_array(record, &array, &count) == 0) {
    const uint64_t table = lookup_vendor_table(record, array, count, cc_blob_guid);
    if (table) return table;
  }
  for (setup_data_walk walk = setup_data_walk_from(record->hdr.setup_data); walk.node;) {
    const setup_data header = physical_load<setup_data>(walk.node);
    if (header.type == setup_data_cc_blob) {
      // The payload is a 32-bit address. A node too short to hold one ends the search; later nodes
      // are not tried.
      if (header.len < sizeof(uint32_t)) return 0;
      return physical_load<uint32_t>(walk.node + sizeof(setup_data));
    }
    setup_data_walk_step(walk, header.next);
  }
  return 0;
}

uint64_t ghcb_msr_exchange(uint64_t request) {
  // Request and response share one MSR, so the write, the exit and the read must stay in this
  // order.
  hw_write_msr(msr_ghcb, request);
  hw_vmgexit();
  return hw_read_msr(msr_ghcb);
}

uint64_t termination_request_word(uint8_t reason_set, uint8_t reason_code) {
  // The set goes in bits 15:12 and the code in bits 23:16: set 1 with code 4 gives 0x1000 |
  // 0x40000 | 0x100 = 0x41100.
  return ((uint64_t{reason_set} << 12) & 0xf000) | ((uint64_t{reason_code} << 16) & 0xff0000) |
         ghcb_msr_termination_request;
}

void request_guest_termination(uint8_t reason_set, uint8_t reason_code) {
  // Uses the MSR protocol alone, so it also works before a version has been negotiated.
  hw_write_msr(msr_ghcb, termination_request_word(reason_set, reason_code));
  hw_vmgexit();
  hw_halt_forever();
}

bool negotiate_ghcb_protocol() {
  const uint64_t response = ghcb_msr_exchange(ghcb_msr_sev_info_request);
  if ((response & ghcb_msr_code_mask) != ghcb_msr_sev_info_response) return false;
  // The response carries the highest version in bits 63:48 and the lowest in bits 47:32. An offer
  // of 1 to 3 settles on 2, an offer of 1 alone on 1, and an offer starting at 3 fails.
  const uint64_t highest = response >> 48, lowest = (response >> 32) & 0xffff;
  if (highest < 1 || lowest > 2) return false;
  ghcb_protocol_version = static_cast<uint16_t>(highest < 2 ? highest : 2);
  return true;
}

uint64_t query_hypervisor_features() {
  // The feature request belongs to version 2, so negotiate_ghcb_protocol must have run before
  // this.
  if (ghcb_protocol_version < 2) return 0;
  const uint64_t response = ghcb_msr_exchange(ghcb_msr_features_request);
  if ((response & ghcb_msr_code_mask) != ghcb_msr_features_response) return 0;
  return response >> 12;
}

void enable_memory_encryption_guest(boot_parameter_record* record) {
  // Cleared before the first return, so a value left by the loader does not survive on a machine
  // without SEV.
  record->cc_blob_address = 0;
  if (!sev_reported_by_cpuid()) return;
  set_evict_after_validate();

  // The status is read before anything is done with a blob: RMPADJUST and
  // the termination requests raise an exception an SEV or SEV-ES guest
  // (or a plain machine) cannot handle this early. A blob without SEV is
  // a loader's leftover and left alone; with SEV but without SNP the
  // platform contradicts itself.
  const uint64_t status = hw_read_msr(msr_sev_status);
  uint64_t blob_address = find_cc_blob(record);
  if (blob_address && !(status & sev_status_enabled)) blob_address = 0;
  if (blob_address && !(status & sev_status_snp))
    fatal_error_halt("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");

  if (blob_address) {
    const cc_blob blob = physical_load<cc_blob>(blob_address);
    if (blob.magic != cc_blob_magic)
      request_guest_termination(termination_set_general, termination_general_snp_unsupported);
    // The table comes first because learn_svsm marks the SVSM in the copy.
    copy_cpuid_table(blob);
    learn_svsm(blob);
    record->cc_blob_address = static_cast<uint32_t>(blob_address);
    if (!sev_reported_by_cpuid()) fatal_error_halt("SEV-SNP support indicated by CC blob, but not CPUID.");
  }

  memory_encryption_status = status;
  if (!(status & sev_status_enabled)) return;
  // Only an SEV-ES guest negotiates; plain SEV skips the exchange.
  if ((status & sev_status_es) && !negotiate_ghcb_protocol())
    request_guest_termination(termination_set_general, termination_general_protocol);
  if (status & sev_status_snp) {
    // Negotiation accepts version 1, which is enough for SEV-ES but not for SNP.
    if (ghcb_protocol_version < 2)
      request_guest_termination(termination_set_general, termination_general_snp_unsupported);
    const uint64_t features = query_hypervisor_features();
    if (!(features & hypervisor_feature_snp))
      request_guest_termination(termination_set_general, termination_general_snp_unsupported);
    if (svsm_guest_vmpl && !(features & hypervisor_feature_multiple_vmpls))
      request_guest_termination(termination_set_boot, termination_no_multiple_vmpls);
  }
  // EBX bits 5:0 give the bit's position: 51 yields the mask 1 << 51.
  memory_encryption_mask =
      uint64_t{1} << (hw_cpuid(cpuid_memory_encryption_leaf, 0).ebx & memory_encryption_bit_position);
}

uint64_t read_encryption_status() {
  if (!sev_reported_by_cpuid()) return 0;
  set_evict_after_validate();
  return hw_read_msr(msr_sev_status);
}

// A status of 0x7 gives 0, as bits 0 to 2 are tolerated; 0xf gives 0x8.
uint64_t unsupported_snp_features(uint64_t status) {
  if (!(status & sev_status_snp)) return 0;
  return status & snp_unsupported_mask;
}

bool detect_snp_guest() {
  // Only a positive answer is cached; a negative one is worked out again on each call.
  if (snp_guest_detected) return true;
  if (!sev_reported_by_cpuid()) return false;
  set_evict_after_validate();
  if (!(hw_read_msr(msr_sev_status) & sev_status_snp)) return false;
  snp_guest_detected = 1;
  // A level already learned from the secrets page is kept. Otherwise 255 stands for an unknown
  // level: being nonzero, it still says that an SVSM is present.
  if (svsm_guest_vmpl == 0 && (hw_cpuid(cpuid_memory_encryption_leaf, 0).eax & memory_encryption_svsm)) {
    svsm_calling_area_address = hw_read_msr(msr_svsm_calling_area);
    svsm_guest_vmpl = 255;
  }
  return true;
}
