/*
 * Runs the processor check against simulated CPUID leaves, one MSR and a flags value, one table
 * row at a time. Each row describes a processor, the expected verdict and the MSR value expected
 * afterwards. The loop loads the row into the fake hardware, calls the check once, then compares
 * the verdict, the MSR, the number of MSR writes and the flags.
 */
#include "cpu_baseline.h"

#include <gtest/gtest.h>

#include "fake_hardware.h"

namespace {

// The order follows the EBX, ECX, EDX slots of fake_cpuid_set; the vendor string itself reads EBX,
// EDX, ECX.
constexpr uint32_t intel[3] = {0x756e6547, 0x6c65746e, 0x49656e69};  // EBX, ECX, EDX of "GenuineIntel"
constexpr uint32_t amd[3] = {0x68747541, 0x444d4163, 0x69746e65};    // "AuthenticAMD"
constexpr uint64_t xd_disable = uint64_t{1} << 34;

struct baseline_case {
  const char* name;
  const uint32_t* vendor;
  uint32_t max_leaf;
  // Holds family and model: 0x000106a5 gives family 6 and model 0xa | 1 << 4 = 0x1a, which passes
  // the 0xd limit only through the extended field.
  uint32_t leaf1_eax;
  uint32_t leaf1_edx;
  uint32_t max_extended;
  uint32_t extended_edx;
  uint64_t misc_enable;  // MSR 0x1a0 before
  uint32_t result;
  // Can differ from misc_enable even when result is 1, because execute-disable is handled before
  // the feature bits are tested.
  uint64_t misc_enable_after;
};

constexpr uint32_t good_edx = 0x0700a169 | 0x10;  // the required bits and TSC
constexpr uint32_t lm = 1u << 29;
constexpr uint64_t other_misc = 0x850089;

TEST(CpuBaseline, Table) {
  const baseline_case cases[] = {
      {"AMD with everything", amd, 0xd, 0x00a20f12, good_edx, 0x80000008, lm, 0, 0, 0},
      {"no standard leaf 1", amd, 0, 0x00a20f12, good_edx, 0x80000008, lm, 0, 1, 0},
      {"no SSE2", amd, 0xd, 0x00a20f12, good_edx & ~(1u << 26), 0x80000008, lm, 0, 1, 0},
      {"no PAE", amd, 0xd, 0x00a20f12, good_edx & ~(1u << 6), 0x80000008, lm, 0, 1, 0},
      {"no CMOV", amd, 0xd, 0x00a20f12, good_edx & ~(1u << 15), 0x80000008, lm, 0, 1, 0},
      {"no extended leaf 0x80000001", amd, 0xd, 0x00a20f12, good_edx, 0x80000000, lm, 0, 1, 0},
      {"no long mode", amd, 0xd, 0x00a20f12, good_edx, 0x80000008, 0, 0, 1, 0},
      // Execute-disable turned off by firmware on a recent Intel processor
      // is turned back on; other bits of the MSR stay.
      {"Intel 6/0xd, XD off", intel, 0xd, 0x000006d0, good_edx, 0x80000008, lm, other_misc | xd_disable, 0, other_misc},
      {"Intel 6/0xc, XD off: too old", intel, 0xd, 0x000006c0, good_edx, 0x80000008, lm, xd_disable, 0, xd_disable},
      {"Intel 6/0x1a via extended model", intel, 0xd, 0x000106a5, good_edx, 0x80000008, lm, xd_disable, 0, 0},
      {"Intel family 0xf", intel, 0xd, 0x00000f41, good_edx, 0x80000008, lm, xd_disable, 0, 0},
      {"Intel family 5", intel, 0xd, 0x00000543, good_edx, 0x80000008, lm, xd_disable, 0, xd_disable},
      {"Intel 6/0xd, XD on", intel, 0xd, 0x000006d0, good_edx, 0x80000008, lm, other_misc, 0, other_misc},
      {"AMD never touches the MSR", amd, 0xd, 0x000006d0, good_edx, 0x80000008, lm, xd_disable, 0, xd_disable},
      {"Intel without long mode still gets XD on", intel, 0xd, 0x000906ea, good_edx, 0x80000008, 0, xd_disable, 1, 0},
  };
  for (const baseline_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_hardware_reset();
    fake_cpuid_set(0, 0, {c.max_leaf, c.vendor[0], c.vendor[1], c.vendor[2]});
    fake_cpuid_set(1, 0, {c.leaf1_eax, 0, 0, c.leaf1_edx});
    fake_cpuid_set(0x80000000, 0, {c.max_extended, 0, 0, 0});
    fake_cpuid_set(0x80000001, 0, {0, 0, 0, c.extended_edx});
    fake_cpu().msrs[0x1a0] = c.misc_enable;
    fake_cpu().flags = 0x40246;  // AC among them
    EXPECT_EQ(verify_cpu_baseline(), c.result);
    EXPECT_EQ(fake_cpu().msrs[0x1a0], c.misc_enable_after);
    // An unchanged value must mean no write at all, so rewriting the same value fails too.
    EXPECT_EQ(fake_cpu().msr_writes.size(), c.misc_enable == c.misc_enable_after ? 0u : 1u);
    EXPECT_EQ(fake_cpu().flags, 0x40246u) << "flags restored";
  }
}

}  // namespace
