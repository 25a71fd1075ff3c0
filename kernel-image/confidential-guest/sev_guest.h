// Memory-encryption (AMD SEV) guest state and set-up. This image does not
// support running as an SEV guest yet: the set-up finds nothing, the
// status and mask stay 0 and the page tables carry no encryption bit.
#pragma once

#include <stdint.h>

#include "boot_parameter_record.h"

// SEV status word: bit 0 SEV, bit 1 SEV-ES, bit 2 SNP. Initialised data,
// so that what the entries set before the self-move is carried along.
extern uint64_t memory_encryption_status;
// The page-table encryption bit (1 << position), 0 without SEV.
extern uint64_t memory_encryption_mask;

inline constexpr uint64_t sev_status_enabled = 1u << 0;
inline constexpr uint64_t sev_status_es = 1u << 1;
inline constexpr uint64_t sev_status_snp = 1u << 2;

// The SEV status MSR (0xc0010131), or 0 when the processor reports no SEV
// (no CPUID leaf 0x8000001f, or its SEV bit clear). The UEFI stub asks
// first thing.
uint64_t read_encryption_status();

// The SNP features enabled in status that this image does not support:
// status & 0xffffffffff7db478 when status has the SNP bit, else 0.
uint64_t unsupported_snp_features(uint64_t status);

inline constexpr uint32_t msr_sev_status = 0xc0010131;

// Called by the 64-bit entry with the loader's record, right after the
// early #VC table is loaded.
extern "C" void enable_memory_encryption_guest(boot_parameter_record* record);

// Called with a new top-level table before it is loaded; maps what the
// SEV code needs and returns the table.
uint64_t* prepare_identity_map_for_snp(uint64_t* top);

// 32-bit code for the 32-bit entry (sev_guest32.S), cdecl, keeping ebx,
// esi, edi and ebp:
// query_encryption_bit returns the encryption bit's position in eax (0: no
// SEV); verify_encryption_bit_32 runs after the 32-bit entry has loaded
// its page tables and set EFER.LME, before paging is on.
extern "C" __attribute__((visibility("hidden"))) void query_encryption_bit();
extern "C" __attribute__((visibility("hidden"))) void verify_encryption_bit_32();
