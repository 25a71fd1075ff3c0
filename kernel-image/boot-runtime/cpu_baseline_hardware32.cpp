// The part of the hardware facade the 32-bit build of the processor check
// uses beyond CPUID and the MSRs (core/hardware_cpuid_msr.cpp): the flags
// accesses in their 32-bit forms (pushfl/popfl). It is compiled with -m32
// into the flat 32-bit blob of the check, which may hold nothing else of
// the 64-bit facade.
#include "hardware.h"

uint64_t hw_save_and_clear_flags() {
  uint32_t flags;
  asm volatile("pushfl\n\tpopl %0\n\tpushl $0\n\tpopfl" : "=r"(flags) : : "memory", "cc");
  return flags;
}

void hw_restore_flags(uint64_t flags) {
  asm volatile("pushl %0\n\tpopfl" : : "r"(static_cast<uint32_t>(flags)) : "memory", "cc");
}
