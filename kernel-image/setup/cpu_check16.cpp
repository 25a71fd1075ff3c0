#include "cpu_check16.h"

#include "cpu_features.h"
#include "hardware.h"
#include "memory_routines.h"
#include "setup_console16.h"
#include "setup_hardware16.h"
#include "setup_options16.h"
#include "setup_state16.h"

namespace {

constexpr uint32_t required_level = 64;
constexpr uint32_t required_word0 = 0x0700a169;  // fpu pse msr pae cx8 pge cmov fxsr sse sse2
constexpr uint32_t required_word1 = 1u << 29;    // long mode

constexpr uint32_t bit_cx8 = 1u << 8, bit_pae = 1u << 6, bit_sse = 1u << 25, bit_sse2 = 1u << 26;

struct feature_name {
  uint8_t word, bit;
  char name[6];
};
// In (word, bit) order; the last entry, with an empty name, ends it.
constexpr feature_name feature_names[] = {
    {0, 0, "fpu"},   {0, 3, "pse"},  {0, 5, "msr"},   {0, 6, "pae"}, {0, 8, "cx8"},   {0, 13, "pge"},   {0, 15, "cmov"},
    {0, 24, "fxsr"}, {0, 25, "sse"}, {0, 26, "sse2"}, {1, 29, "lm"}, {3, 20, "nopl"}, {3, 25, "cpuid"}, {21, 31, ""},
};

// Only words 0 and 1 have required bits; the other error words stay 0.
void compute_missing() {
  missing_features[0] = required_word0 & ~cpu_features.words[0];
  missing_features[1] = required_word1 & ~cpu_features.words[1];
}

bool vendor_is(const char* name) { return memory_compare(cpu_features.vendor, name, 12) == 0; }

void apply_vendor_fixes() {
  if (vendor_is("AuthenticAMD") && missing_features[0] == (bit_sse | bit_sse2)) {
    // Firmware may have hidden SSE: the hardware configuration register.
    hw_write_msr(0xc0010015, hw_read_msr(0xc0010015) & ~(uint64_t{1} << 15));
    cpu_features.words[0] = hw_cpuid(1, 0).edx;
  } else if (vendor_is("CentaurHauls") && missing_features[0] == bit_cx8 && cpu_features.model >= 6) {
    // The processor has CMPXCHG8B but does not report it until told to.
    hw_write_msr(0x1107, hw_read_msr(0x1107) | (1u << 1) | (1u << 7));
    cpu_features.words[0] |= bit_cx8;
  } else if (vendor_is("GenuineTMx86")) {
    // The feature mask register: unmask everything, read, put it back.
    const uint64_t saved = hw_read_msr(0x80860004);
    hw_write_msr(0x80860004, saved | 0xffffffff);
    cpu_features.words[0] = hw_cpuid(1, 0).edx;
    hw_write_msr(0x80860004, saved);
  } else if (vendor_is("GenuineIntel") && missing_features[0] == bit_pae && cpu_features.family == 6 &&
             (cpu_features.model == 9 || cpu_features.model == 13)) {
    // Some Pentium M processors have PAE but do not report it.
    if (find_command_line_flag("forcepae") > 0) {  // -1 on a line the set-up cannot read
      setup_puts("WARNING: Forcing PAE in CPU flags\n");
      cpu_features.words[0] |= bit_pae;
    } else {
      setup_puts("WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n");
    }
  }
  compute_missing();
}

// Every missing bit in (word, bit) order: its name and a blank, or
// "word:bit " for a bit the table does not name. The table is in the same
// order, so one pass over it serves all bits.
void print_missing_features() {
  setup_puts("This kernel requires the following features not present on the CPU:\n");
  const feature_name* f = feature_names;
  for (unsigned word = 0; word < cpu_feature_word_count; ++word) {
    for (unsigned bit = 0; bit < 32; ++bit) {
      if (!(missing_features[word] >> bit & 1)) continue;
      while (f->name[0] && (f->word < word || (f->word == word && f->bit < bit))) ++f;
      if (f->word == word && f->bit == bit)
        setup_printf("%s ", f->name);
      else
        setup_printf("%d:%d ", word, bit);
    }
  }
  setup_puts("\n");
}

}  // namespace

bool check_processor() {
  cpu_features = {};
  cpu_features.level = hw16_flags_ac_toggles() ? 4 : 3;
  collect_cpu_features();  // the level becomes the family when CPUID has it
  if (cpu_features.words[1] & required_word1) cpu_features.level = 64;

  compute_missing();
  if (missing_features[0] && !missing_features[1]) apply_vendor_fixes();

  if (cpu_features.level < required_level) {
    // The required level is 64 ("x86-64"); a lower one n is named "i{n}86",
    // family 15 (the Pentium 4) as a 686.
    setup_printf("This kernel requires an x86-64 CPU, but only detected an i%d86 CPU.\n",
                 cpu_features.level == 15 ? 6 : cpu_features.level);
    return false;
  }
  if (!missing_features[0] && !missing_features[1]) return true;
  print_missing_features();
  return false;
}
