// The SEV checks of new page tables: the encryption bit they carry must
// really encrypt, and on an SNP guest the blob and the CPUID table must be
// mapped for the #VC handler.
#include "hardware.h"
#include "boot_record.h"
#include "identity_map_calls.h"
#include "physical_reads.h"
#include "sev_guest.h"

uint64_t* verify_encryption_bit(uint64_t* top) {
  if (!memory_encryption_mask || !memory_encryption_status) return top;
  // Without global pages the switch of tables flushes every translation.
  const uint64_t cr4 = hw_read_cr4();
  hw_write_cr4(cr4 & ~cr4_global_pages);
  uint64_t value;
  while (!hw_rdrand64(&value)) {
  }
  const uint64_t read = hw_probe_through_tables(&encryption_probe_word, value, reinterpret_cast<uintptr_t>(top));
  hw_write_cr4(cr4);
  // The new tables do not map the image encrypted with the right bit:
  // nothing read through them can be trusted, not even an exception.
  if (read != value) hw_halt_without_stack();
  return top;
}

uint64_t* prepare_identity_map_for_snp(uint64_t* top) {
  if (memory_encryption_status & sev_status_snp) {
    const boot_parameter_record* record = active_boot_record;
    const uint64_t blob_address = record ? record->cc_blob_address : 0;
    if (blob_address) {
      add_identity_range(blob_address, blob_address + sizeof(cc_blob));
      const cc_blob blob = physical_load<cc_blob>(blob_address);
      add_identity_range(blob.cpuid_table_address, blob.cpuid_table_address + blob.cpuid_table_length);
    }
  }
  return verify_encryption_bit(top);
}
