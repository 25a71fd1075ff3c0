// The part of the hardware facade the 32-bit SEV blob uses, in 32-bit
// protected mode: CPUID, the MSRs and VMGEXIT. A file of its own for the
// reason cpu_baseline_hardware32.cpp gives: the flat 32-bit blob may hold
// nothing of the 64-bit facade.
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

void hw_vmgexit() { asm volatile(".byte 0xf3, 0x0f, 0x01, 0xd9" : : : "memory"); }
