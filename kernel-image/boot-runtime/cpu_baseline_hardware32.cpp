// The part of the hardware facade the 32-bit build of the processor check
// uses: the same instructions as hardware64.cpp, in 32-bit protected mode.
// It stays a file of its own although CPUID and the MSR accesses read as in
// hardware64.cpp: it is compiled with -m32 into the flat 32-bit blob of the
// check, which may hold nothing else of the 64-bit facade, and its flags
// accesses are the 32-bit forms (pushfl/popfl).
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

uint64_t hw_save_and_clear_flags() {
  uint32_t flags;
  asm volatile("pushfl\n\tpopl %0\n\tpushl $0\n\tpopfl" : "=r"(flags) : : "memory", "cc");
  return flags;
}

void hw_restore_flags(uint64_t flags) {
  asm volatile("pushl %0\n\tpopfl" : : "r"(static_cast<uint32_t>(flags)) : "memory", "cc");
}
