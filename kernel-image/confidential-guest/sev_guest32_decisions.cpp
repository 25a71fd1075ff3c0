/*
 * Answers two questions for the 32-bit entry through CPUID, MSR accesses and VMGEXIT, with no
 * state kept between calls: where the encryption bit lies, and what the hypervisor reports for a
 * CPUID leaf.
 */
#include "sev_guest32_decisions.h"

#include "hardware.h"

namespace {
constexpr uint32_t msr_ghcb_protocol = 0xc0010130;
constexpr uint32_t msr_status = 0xc0010131;
// A CPUID answer: code 0x005 in bits 11:0 and bits 29:12 clear; bits
// 31:30 name the register and bits 63:32 hold its value.
constexpr uint64_t cpuid_answer_checked_bits = 0x3fffffff;
constexpr uint64_t cpuid_answer_code = 0x005;
}  // namespace

uint32_t encryption_bit_position() {
  if (hw_cpuid(0x80000000, 0).eax < 0x8000001f) return 0;
  const cpuid_result leaf = hw_cpuid(0x8000001f, 0);
  if (!(leaf.eax & (1u << 1))) return 0;
  if (!(hw_read_msr(msr_status) & 1)) return 0;
  return leaf.ebx & 0x3f;
}

bool cpuid_via_msr_32(uint32_t leaf, uint32_t registers[4]) {
  for (uint32_t r = 0; r < 4; ++r) {
    // Leaf in bits 63:32, register number in bits 31:30, request code below: leaf 0x8000001f with
    // r = 1 gives 0x8000001f40000004.
    hw_write_msr(msr_ghcb_protocol, uint64_t{leaf} << 32 | uint64_t{r} << 30 | 0x004);
    hw_vmgexit();
    const uint64_t response = hw_read_msr(msr_ghcb_protocol);
    if ((response & cpuid_answer_checked_bits) != cpuid_answer_code) return false;
    registers[r] = static_cast<uint32_t>(response >> 32);
  }
  if (leaf == 0x80000000 && registers[0] < 0x8000001f) return false;
  if (leaf == 0x8000001f && !(registers[0] & (1u << 1))) return false;
  return true;
}
