// Built twice: as 64-bit code into the image's core and as the 32-bit
// blob of the 32-bit entry (verify_cpu_baseline32.S). It touches no global
// data, so the 32-bit blob needs no relocation.
#include "cpu_baseline.h"

#include "hardware.h"

namespace {

// The twelve vendor bytes of CPUID 0, in the order EBX, EDX, ECX.
constexpr uint32_t intel_ebx = 0x756e6547, intel_edx = 0x49656e69, intel_ecx = 0x6c65746e;  // "GenuineIntel"

constexpr uint32_t long_mode_bit = 1u << 29;

uint32_t check() {
  const cpuid_result leaf0 = hw_cpuid(0, 0);
  if (leaf0.eax < 1) return 1;
  const bool intel = leaf0.ebx == intel_ebx && leaf0.edx == intel_edx && leaf0.ecx == intel_ecx;

  const cpuid_result leaf1 = hw_cpuid(1, 0);
  if (intel) {
    // Family and model with their extended fields, as one number each.
    const uint32_t family = ((leaf1.eax >> 8) & 0xf) | ((leaf1.eax >> 20) & 0xff) << 4;
    const uint32_t model = ((leaf1.eax >> 4) & 0xf) | ((leaf1.eax >> 16) & 0xf) << 4;
    if (family > 6 || (family == 6 && model >= 0xd)) {
      // Firmware may have turned execute-disable off; the kernel needs it.
      const uint64_t misc = hw_read_msr(msr_intel_misc_enable);
      if (misc & misc_enable_xd_disable) hw_write_msr(msr_intel_misc_enable, misc & ~misc_enable_xd_disable);
    }
  }
  if ((leaf1.edx & cpu_baseline_required_edx) != cpu_baseline_required_edx) return 1;

  if (hw_cpuid(0x80000000, 0).eax < 0x80000001) return 1;
  if (!(hw_cpuid(0x80000001, 0).edx & long_mode_bit)) return 1;
  return 0;
}

}  // namespace

uint32_t verify_cpu_baseline() {
  const uint64_t flags = hw_save_and_clear_flags();
  const uint32_t result = check();
  hw_restore_flags(flags);
  return result;
}
