// CPUID and the MSR accesses of the hardware facade. The same instructions
// and register bindings serve every processor mode the image runs code in,
// so this file is compiled into the 64-bit image, with -m32 into the flat
// 32-bit blobs (the processor check, the SEV pieces of the 32-bit entry),
// which may hold nothing else of the 64-bit facade, and with -m16 into the
// 16-bit set-up.
#include "hardware.h"

cpuid_result hw_cpuid(uint32_t leaf, uint32_t subleaf) {
  cpuid_result r;
  asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
  return r;
}

uint64_t hw_read_msr(uint32_t msr) {
  uint32_t low, high;
  asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
  return low | static_cast<uint64_t>(high) << 32;
}

void hw_write_msr(uint32_t msr, uint64_t value) {
  asm volatile("wrmsr"
               :
               : "c"(msr), "a"(static_cast<uint32_t>(value)), "d"(static_cast<uint32_t>(value >> 32))
               : "memory");
}
