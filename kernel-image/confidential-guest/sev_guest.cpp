#include "sev_guest.h"

#include "cpu_features.h"
#include "hardware.h"

void enable_memory_encryption_guest(boot_parameter_record*) {}

uint64_t* prepare_identity_map_for_snp(uint64_t* top) { return top; }

namespace {

constexpr uint32_t cpuid_memory_encryption_leaf = 0x8000001f;
constexpr uint32_t memory_encryption_sev = 1u << 1;  // EAX of that leaf
// Bits 0, 1, 2, 7, 8, 9, 11, 14, 17 and 23 are tolerated.
constexpr uint64_t snp_unsupported_mask = 0xffffffffff7db478;

}  // namespace

uint64_t read_encryption_status() {
  uint32_t eax, ebx, ecx, edx;
  cpuid_query(0x80000000, 0, &eax, &ebx, &ecx, &edx);
  if (eax < cpuid_memory_encryption_leaf) return 0;
  cpuid_query(cpuid_memory_encryption_leaf, 0, &eax, &ebx, &ecx, &edx);
  if (!(eax & memory_encryption_sev)) return 0;
  return hw_read_msr(msr_sev_status);
}

uint64_t unsupported_snp_features(uint64_t status) {
  if (!(status & sev_status_snp)) return 0;
  return status & snp_unsupported_mask;
}
