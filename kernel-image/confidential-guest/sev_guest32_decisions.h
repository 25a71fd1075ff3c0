// The decisions of the 32-bit entry's SEV pieces, as C++ that the host
// tests run on the fake machine and the build also compiles as 32-bit code
// into a flat blob for the 32-bit entry (sev_guest32.S, vc_exception32.S):
// the encryption-bit query and the CPUID of the 32-bit #VC handler.
#pragma once

#include <stdint.h>

extern "C" {
// The encryption bit's position: CPUID must report leaf 0x8000001f with
// SEV, and the SEV status MSR must have SEV enabled; else 0.
uint32_t encryption_bit_position();

// The 32-bit #VC handler's CPUID for leaf: four GHCB MSR requests
// (registers EAX, EBX, ECX, EDX; the subleaf is not passed) into
// registers[0..3]. False when an answer has the wrong code or bits 29:12
// set, or when the hypervisor hides SEV (leaf 0x80000000 below
// 0x8000001f, or leaf 0x8000001f without the SEV bit): the guest must then
// be ended.
bool cpuid_via_msr_32(uint32_t leaf, uint32_t registers[4]);
}
