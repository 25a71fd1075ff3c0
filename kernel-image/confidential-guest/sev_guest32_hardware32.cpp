// The part of the hardware facade the 32-bit SEV blob uses beyond CPUID and
// the MSRs (core/hardware_cpuid_msr.cpp), in 32-bit protected mode:
// VMGEXIT. A file of its own because the flat 32-bit blob may hold nothing
// of the 64-bit facade.
#include "hardware.h"

void hw_vmgexit() { asm volatile(".byte 0xf3, 0x0f, 0x01, 0xd9" : : : "memory"); }
