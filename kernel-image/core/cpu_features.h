// The processor feature words, collected once on first use and shared by
// every routine that asks whether the processor offers a feature.
#pragma once

#include <stdint.h>

// Feature numbers are word * 32 + bit. Collected words: 0 = CPUID 1 EDX,
// 1 = CPUID 0x80000001 EDX, 4 = CPUID 1 ECX, 6 = CPUID 0x80000001 ECX,
// 16 = CPUID 7.0 ECX; every other word stays 0.
inline constexpr unsigned cpu_feature_word_count = 20;
enum : unsigned {
  cpu_feature_fpu = 0 * 32 + 0,
  cpu_feature_tsc = 0 * 32 + 4,
  cpu_feature_long_mode = 1 * 32 + 29,
  cpu_feature_rdrand = 4 * 32 + 30,
  cpu_feature_la57 = 16 * 32 + 16,
};

struct cpu_feature_survey {
  bool collected;
  char vendor[13];             // CPUID 0 EBX, EDX, ECX; NUL-terminated
  uint32_t max_standard_leaf;  // CPUID 0 EAX
  uint32_t family;             // CPUID 1 EAX bits 8-11
  uint32_t level;              // the family again
  uint32_t model;              // bits 4-7, plus the extended model * 16 from family 6 on
  uint32_t words[cpu_feature_word_count];
};

extern cpu_feature_survey cpu_features;

// Executes CPUID for leaf and subleaf.
void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t* eax_out, uint32_t* ebx_out, uint32_t* ecx_out,
                 uint32_t* edx_out);

// Fills cpu_features: clears CR0.EM and CR0.TS, probes the floating-point
// unit, and when CPUID exists reads the standard and extended leaves.
// Does nothing once the words are collected.
void collect_cpu_features();

// Collects first, then tests feature n (word n / 32, bit n % 32).
bool cpu_feature_present(unsigned n);
