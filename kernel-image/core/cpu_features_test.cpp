#include "cpu_features.h"

#include <gtest/gtest.h>

#include "core_state.h"
#include "fake_hardware.h"

namespace {

// "AuthenticAMD" as CPUID 0 gives it: EBX, EDX, ECX.
constexpr uint32_t amd_ebx = 0x68747541, amd_edx = 0x69746e65, amd_ecx = 0x444d4163;

class CpuFeatures : public testing::Test {
 protected:
  void SetUp() override {
    fake_hardware_reset();
    reset_core_state();
  }

  // A processor with every collected word distinct.
  void full_processor(uint32_t max_leaf = 7, uint32_t max_extended = 0x80000008) {
    fake_cpuid_set(0, 0, {max_leaf, amd_ebx, amd_ecx, amd_edx});
    fake_cpuid_set(1, 0, {0x00a20f12, 0, 0x40000001, 0x00000011});
    fake_cpuid_set(7, 0, {0, 0, 0x00010000, 0});
    fake_cpuid_set(0x80000000, 0, {max_extended, 0, 0, 0});
    fake_cpuid_set(0x80000001, 0, {0, 0, 0x00000021, 0x20000000});
  }
};

TEST_F(CpuFeatures, CollectsTheFiveWords) {
  full_processor();
  EXPECT_TRUE(cpu_feature_present(cpu_feature_fpu));
  EXPECT_TRUE(cpu_feature_present(cpu_feature_tsc));
  EXPECT_TRUE(cpu_feature_present(cpu_feature_rdrand));
  EXPECT_EQ(cpu_feature_rdrand, 158u);
  EXPECT_TRUE(cpu_feature_present(cpu_feature_long_mode));
  EXPECT_TRUE(cpu_feature_present(cpu_feature_la57));
  EXPECT_TRUE(cpu_feature_present(4 * 32 + 0));
  EXPECT_TRUE(cpu_feature_present(6 * 32 + 5));
  EXPECT_FALSE(cpu_feature_present(cpu_feature_word_count * 32 + 3)) << "beyond the words";
  EXPECT_STREQ(cpu_features.vendor, "AuthenticAMD");
  EXPECT_EQ(cpu_features.max_standard_leaf, 7u);
  EXPECT_EQ(cpu_features.words[0], 0x11u);
  EXPECT_EQ(cpu_features.words[1], 0x20000000u);
  EXPECT_EQ(cpu_features.words[4], 0x40000001u);
  EXPECT_EQ(cpu_features.words[6], 0x21u);
  EXPECT_EQ(cpu_features.words[16], 0x10000u);
  for (unsigned w : {2u, 3u, 5u, 7u, 15u, 17u}) EXPECT_EQ(cpu_features.words[w], 0u) << w;
}

// The extended model counts only from family 6 on.
TEST_F(CpuFeatures, FamilyAndModel) {
  struct {
    uint32_t eax;
    uint32_t family, model;
  } cases[] = {
      {0x000906ea, 6, 0x9e},    // family 6, extended model 9
      {0x00000f43, 0xf, 0x4},   // family 15 without extended model
      {0x00030562, 5, 0x6},     // family 5: extended model ignored
      {0x00a20f12, 0xf, 0x21},  // family 15, extended model 2
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.eax);
    reset_core_state();
    fake_cpuid_set(0, 0, {1, 0, 0, 0});
    fake_cpuid_set(1, 0, {c.eax, 0, 0, 0});
    collect_cpu_features();
    EXPECT_EQ(cpu_features.family, c.family);
    EXPECT_EQ(cpu_features.level, c.family);
    EXPECT_EQ(cpu_features.model, c.model);
  }
}

// Without CPUID (the ID flag does not toggle) only the probe's FPU bit
// can be present, and CPUID is never executed.
TEST_F(CpuFeatures, WithoutCpuidOnlyTheFpuProbeCounts) {
  for (bool fpu : {true, false}) {
    SCOPED_TRACE(fpu);
    fake_hardware_reset();
    reset_core_state();
    full_processor();
    fake_cpu().has_cpuid = false;
    fake_cpu().has_fpu = fpu;
    EXPECT_EQ(cpu_feature_present(cpu_feature_fpu), fpu);
    EXPECT_FALSE(cpu_feature_present(cpu_feature_tsc));
    EXPECT_FALSE(cpu_feature_present(cpu_feature_long_mode));
    EXPECT_EQ(fake_cpu().cpuid_count, 0u);
  }
}

// Leaf ranges: a standard maximum beyond 0xffff means no standard leaves;
// leaf 7 only from a maximum of 7; extended leaves only for a maximum in
// [0x80000001, 0x8000ffff].
TEST_F(CpuFeatures, LeafRanges) {
  struct {
    uint32_t max_leaf, max_extended;
    bool standard, leaf7, extended;
  } cases[] = {
      {7, 0x80000008, true, true, true},
      {6, 0x80000001, true, false, true},
      {0x10000, 0x80000008, false, false, true},
      {0, 0x80000008, false, false, true},
      {7, 0x80000000, true, true, false},
      {7, 0x80010000, true, true, false},
      {7, 0, true, true, false},
  };
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.max_leaf << " " << c.max_extended);
    fake_hardware_reset();
    reset_core_state();
    full_processor(c.max_leaf, c.max_extended);
    collect_cpu_features();
    EXPECT_EQ((cpu_features.words[0] & ~1u) != 0, c.standard) << "bit 0 is the FPU probe's";
    EXPECT_EQ(cpu_features.words[4] != 0, c.standard);
    EXPECT_EQ(cpu_features.words[16] != 0, c.leaf7);
    EXPECT_EQ(cpu_features.words[1] != 0, c.extended);
    EXPECT_EQ(cpu_features.words[6] != 0, c.extended);
  }
}

TEST_F(CpuFeatures, CollectedOnce) {
  full_processor();
  EXPECT_TRUE(cpu_feature_present(cpu_feature_tsc));
  const unsigned long count = fake_cpu().cpuid_count;
  EXPECT_GT(count, 0u);
  fake_cpuid_set(1, 0, {});
  EXPECT_TRUE(cpu_feature_present(cpu_feature_tsc));
  EXPECT_TRUE(cpu_feature_present(cpu_feature_rdrand));
  EXPECT_EQ(fake_cpu().cpuid_count, count);
}

// The FPU probe needs CR0.EM and CR0.TS clear; nothing else in CR0 moves.
TEST_F(CpuFeatures, ClearsEmulationAndTaskSwitched) {
  fake_cpu().cr0 = 0x8005003f;  // EM and TS set
  collect_cpu_features();
  EXPECT_EQ(fake_cpu().cr0, 0x80050033u);
}

TEST_F(CpuFeatures, CpuidQueryPassesLeafAndSubleaf) {
  fake_cpuid_set(0xd, 1, {1, 2, 3, 4});
  uint32_t a, b, c, d;
  cpuid_query(0xd, 1, &a, &b, &c, &d);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(c, 3u);
  EXPECT_EQ(d, 4u);
  cpuid_query(0xd, 0, &a, &b, &c, &d);
  EXPECT_EQ(a, 0u);
}

}  // namespace
