// The SEV status the UEFI stub asks for first, and the SNP features it
// refuses.
#include "sev_guest.h"

#include <gtest/gtest.h>

#include "fake_hardware.h"

namespace {

TEST(SevStatus, ReadOnlyWhenTheProcessorReportsSev) {
  struct Case {
    const char* name;
    uint32_t max_extended;
    uint32_t sev_eax;
    uint64_t expected;
  };
  const Case cases[] = {
      {"no memory-encryption leaf", 0x8000001e, 0x2, 0},
      {"leaf without SEV", 0x8000001f, 0x1, 0},
      {"SEV reported", 0x8000001f, 0x2, 0x7},
      {"SEV reported, higher leaves", 0x80000021, 0x3, 0x7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_hardware_reset();
    fake_cpuid_set(0x80000000, 0, {c.max_extended, 0, 0, 0});
    fake_cpuid_set(0x8000001f, 0, {c.sev_eax, 0, 0, 0});
    fake_cpu().msrs[msr_sev_status] = 0x7;
    EXPECT_EQ(read_encryption_status(), c.expected);
  }
}

TEST(SevStatus, UnsupportedSnpFeatures) {
  struct Case {
    uint64_t status, unsupported;
  } cases[] = {
      {0x0, 0},
      {0xfffffffffffffffb, 0},  // SNP bit clear: nothing counts
      {0x4, 0},
      {0x804, 0},     // SNP and secure TSC (bit 11)
      {0x14, 0x10},   // SNP and bit 4
      {0x824b87, 0},  // every tolerated bit: 0, 1, 2, 7, 8, 9, 11, 14, 17, 23
      {0x4 | 1ull << 40, 1ull << 40},
  };
  for (const auto& c : cases) EXPECT_EQ(unsupported_snp_features(c.status), c.unsupported) << std::hex << c.status;
}

}  // namespace
