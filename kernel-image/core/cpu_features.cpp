/*
 * Surveys the processor once into the shared cpu_features and answers feature questions from it.
 * The first question triggers the survey, whose order matters: CR0 is prepared for floating-point
 * instructions, the unit is probed, and CPUID runs only once the ID flag has shown that it exists.
 */
#include "cpu_features.h"

#include "hardware.h"

namespace {

// With the unit present, fninit leaves status 0 and a control word whose
// exception masks and reserved bit 6 read 0x3f (0x103f covers them and the
// infinity bit).
bool floating_point_unit_present() {
  // Starting from all ones, values that are never stored fail the test below.
  uint16_t status = 0xffff, control = 0xffff;
  hw_fpu_init_and_store(&status, &control);
  return status == 0 && (control & 0x103f) == 0x3f;
}

void set_feature(unsigned n) { cpu_features.words[n / 32] |= 1u << (n % 32); }

}  // namespace

void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t* eax_out, uint32_t* ebx_out, uint32_t* ecx_out,
                 uint32_t* edx_out) {
  const cpuid_result r = hw_cpuid(leaf, subleaf);
  *eax_out = r.eax;
  *ebx_out = r.ebx;
  *ecx_out = r.ecx;
  *edx_out = r.edx;
}

void collect_cpu_features() {
  cpu_feature_survey& s = cpu_features;
  if (s.collected) return;
  s.collected = true;

  const uint64_t cr0 = hw_read_cr0();
  if (cr0 & (cr0_emulation | cr0_task_switched)) hw_write_cr0(cr0 & ~(cr0_emulation | cr0_task_switched));

  if (floating_point_unit_present()) set_feature(cpu_feature_fpu);
  if (!hw_flags_id_toggles()) return;

  uint32_t eax, ebx, ecx, edx;
  cpuid_query(0, 0, &eax, &ebx, &ecx, &edx);
  s.max_standard_leaf = eax;
  const uint32_t vendor[3] = {ebx, edx, ecx};
  // Each register gives four characters, lowest byte first: EBX 0x68747541 starts with 0x41, 'A'.
  for (unsigned i = 0; i < 12; ++i) s.vendor[i] = static_cast<char>(vendor[i / 4] >> (i % 4 * 8));
  s.vendor[12] = 0;

  // A maximum beyond 0xffff is not a sane answer: no standard leaves then.
  if (s.max_standard_leaf >= 1 && s.max_standard_leaf <= 0xffff) {
    cpuid_query(1, 0, &eax, &ebx, &ecx, &edx);
    // This replaces word 0 whole, including the probe's bit.
    s.words[0] = edx;
    s.words[4] = ecx;
    s.family = (eax >> 8) & 0xf;
    s.level = s.family;
    s.model = (eax >> 4) & 0xf;
    // For EAX 0x000906ea this adds 9 << 4 to 0xe, giving 0x9e.
    if (s.family >= 6) s.model += ((eax >> 16) & 0xf) << 4;
    if (s.max_standard_leaf >= 7) {
      cpuid_query(7, 0, &eax, &ebx, &ecx, &edx);
      s.words[16] = ecx;
    }
  }

  cpuid_query(0x80000000, 0, &eax, &ebx, &ecx, &edx);
  if (eax >= 0x80000001 && eax <= 0x8000ffff) {
    cpuid_query(0x80000001, 0, &eax, &ebx, &ecx, &edx);
    s.words[1] = edx;
    s.words[6] = ecx;
  }
}

bool cpu_feature_present(unsigned n) {
  collect_cpu_features();
  if (n >= cpu_feature_word_count * 32) return false;
  return (cpu_features.words[n / 32] >> (n % 32)) & 1;
}
