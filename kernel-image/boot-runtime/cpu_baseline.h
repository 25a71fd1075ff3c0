// The processor check of the boot-protocol entries: can this processor run
// the kernel proper?
#pragma once

#include <stdint.h>

// 0 when the processor can run the kernel proper, 1 otherwise: CPUID must
// exist with leaf 1, leaf 1 EDX must have FPU, PSE, MSR, PAE, CX8, PGE,
// CMOV, FXSR, SSE and SSE2, and the extended leaf 0x80000001 must report
// long mode. On an Intel processor of family 6 model 0xd or later it also
// turns execute-disable back on when the firmware turned it off (MSR
// 0x1a0 bit 34). The flags are cleared while it runs and restored.
uint32_t verify_cpu_baseline();

inline constexpr uint32_t cpu_baseline_required_edx = 0x0700a169;

// The same routine built as 32-bit code for the 32-bit entry
// (verify_cpu_baseline32.S): a near call in 32-bit protected mode, flat
// segments, cdecl; returns 0 or 1 in eax and keeps ebx, esi, edi and ebp.
// The blob is position independent and may run anywhere.
extern "C" __attribute__((visibility("hidden"))) void verify_cpu_baseline_32();
