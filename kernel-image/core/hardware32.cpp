// The part of the hardware facade the flat 32-bit blobs (the processor
// check, the SEV pieces of the 32-bit entry) use beyond CPUID and the MSRs
// (hardware_cpuid_msr.cpp), in 32-bit protected mode: the flags accesses
// in their 32-bit forms (pushfl/popfl) and VMGEXIT. Each blob is linked
// with its unused sections dropped, so it holds only the calls it makes
// and nothing else of the 64-bit facade.
#include "hardware.h"

uint64_t hw_save_and_clear_flags() {
  uint32_t flags;
  asm volatile("pushfl\n\tpopl %0\n\tpushl $0\n\tpopfl" : "=r"(flags) : : "memory", "cc");
  return flags;
}

void hw_restore_flags(uint64_t flags) {
  asm volatile("pushl %0\n\tpopfl" : : "r"(static_cast<uint32_t>(flags)) : "memory", "cc");
}

void hw_vmgexit() { asm volatile(".byte 0xf3, 0x0f, 0x01, 0xd9" : : : "memory"); }
