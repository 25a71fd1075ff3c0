// random_boot_value on the fake processor: a known answer, and how each
// source of entropy (record, RDRAND, time-stamp counter, 8254) enters.
#include "random_boot_value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "boot_record.h"
#include "cpu_features.h"
#include "fake_hardware.h"
#include "placement_state.h"

namespace {

constexpr uint32_t tsc_bit = 1u << 4;      // CPUID 1 EDX
constexpr uint32_t rdrand_bit = 1u << 30;  // CPUID 1 ECX

class RandomBootValue : public testing::Test {
 protected:
  void SetUp() override {
    fake_hardware_reset();
    reset_placement_state();
    std::memset(&record_, 0, sizeof record_);
    active_boot_record = &record_;
  }

  void processor(bool tsc, bool rdrand) {
    fake_cpuid_set(0, 0, {1, 0, 0, 0});
    fake_cpuid_set(1, 0, {0, 0, rdrand ? rdrand_bit : 0, tsc ? tsc_bit : 0});
  }

  uint64_t value() {
    cpu_features = {};
    return random_boot_value("Physical");
  }

  boot_parameter_record record_;
};

// Computed independently for the image's banner, a zeroed record, no
// RDRAND and a counter of 0x1122334455667788.
TEST_F(RandomBootValue, KnownAnswer) {
  processor(true, false);
  fake_cpu().tsc = 0x1122334455667788;
  EXPECT_EQ(value(), 0x56bd1d3fcd5265feull);
  EXPECT_EQ(fake_cpu().tsc_reads, 1u);
}

TEST_F(RandomBootValue, PurposeHasNoEffectButTheRecordHas) {
  processor(true, false);
  fake_cpu().tsc = 42;
  const uint64_t base = value();
  EXPECT_EQ(random_boot_value("Virtual"), base);
  EXPECT_EQ(random_boot_value("EFI"), base);
  record_.hdr.cmd_line_ptr = 0x1000;
  const uint64_t with_line = value();
  EXPECT_NE(with_line, base);
  active_boot_record = nullptr;
  EXPECT_NE(value(), with_line) << "no record: only the banner";
  // 512 rotations by 7 bits come full circle: a zeroed record mixes in as
  // no record at all.
  EXPECT_EQ(value(), base);
}

TEST_F(RandomBootValue, RdrandIsTriedTenTimesAndItsFirstValueCounts) {
  struct Case {
    const char* name;
    std::vector<std::optional<uint64_t>> answers;
    unsigned long calls;
    bool same_as_without;  // the value equals the one without RDRAND
  };
  const Case cases[] = {
      {"ready at once", {7}, 1, false},
      {"ready on the third try", {std::nullopt, std::nullopt, 7, 9}, 3, false},
      {"never ready", std::vector<std::optional<uint64_t>>(12, std::nullopt), 10, true},
      {"ready only on the eleventh try",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        std::nullopt, std::nullopt, 7},
       10,
       true},
  };
  processor(true, false);
  fake_cpu().tsc = 5;
  const uint64_t without = value();
  uint64_t ready_at_once = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    processor(true, true);
    fake_cpu().rdrand_calls = 0;
    fake_cpu().rdrand_results.assign(c.answers.begin(), c.answers.end());
    const uint64_t v = value();
    EXPECT_EQ(fake_cpu().rdrand_calls, c.calls);
    EXPECT_EQ(v == without, c.same_as_without);
    if (c.calls == 1) ready_at_once = v;
    if (c.calls == 3) {
      EXPECT_EQ(v, ready_at_once) << "the same value, however late it came";
    }
  }
}

TEST_F(RandomBootValue, TheCounterChangesTheValue) {
  processor(true, false);
  fake_cpu().tsc = 1000;
  const uint64_t a = value();
  fake_cpu().tsc = 1001;
  EXPECT_NE(value(), a);
}

// Without a time-stamp counter the 8254 stands in, but only when RDRAND
// gave nothing; its count is latched and read back until it is valid.
TEST_F(RandomBootValue, TheTimerStandsInForAMissingCounter) {
  processor(false, true);
  fake_cpu().rdrand_results = {7};
  fake_pit_attach({});
  value();
  EXPECT_TRUE(fake_port_log().empty()) << "RDRAND gave a value: the timer is not read";

  processor(false, false);
  fake_port_log_clear();
  // First read-back: null count (status bit 6); second: a valid 0x5678.
  fake_pit_attach({0x40, 0x12, 0x34, 0x00, 0x78, 0x56});
  const uint64_t a = value();
  const std::vector<fake_port_access> round = {{'b', 0x43, 0xc2}, {'i', 0x40, 0}, {'i', 0x40, 0}, {'i', 0x40, 0}};
  ASSERT_EQ(fake_port_log().size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(fake_port_log()[i].kind, round[i % 4].kind) << i;
    EXPECT_EQ(fake_port_log()[i].port, round[i % 4].port) << i;
  }
  EXPECT_EQ(fake_port_log()[0].value, 0xc2);

  fake_pit_attach({0x00, 0x79, 0x56});
  EXPECT_NE(value(), a) << "the count enters the value";
  fake_pit_attach({0x00, 0x78, 0x56});
  EXPECT_EQ(value(), a);
}

}  // namespace
