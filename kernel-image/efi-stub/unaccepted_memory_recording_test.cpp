// The unaccepted-memory table: its creation from a snapshot and the
// recording of unaccepted ranges into its bitmap (tables sit right before
// a page the process cannot touch, so a write past the bitmap faults).
#include "unaccepted_memory_recording.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "fake_firmware.h"
#include "fake_hardware.h"
#include "memory_acceptance.h"
#include "stub_firmware.h"
#include "stub_test_harness.h"

namespace {

constexpr uint64_t MiB = 0x100000;

// accept_range_function is a plain function pointer with no context argument, so the calls are
// collected in a global. Each test that reads it clears it first.
std::vector<std::pair<uint64_t, uint64_t>> accepted;
void record_acceptance(uint64_t start, uint64_t end) { accepted.emplace_back(start, end); }

// A table of bitmap_size bytes at base, flush against a guard page.
struct guarded_table {
  explicit guarded_table(uint64_t base, uint64_t bitmap_size)
      : bytes(std::vector<uint8_t>(sizeof(unaccepted_memory_table) + bitmap_size, 0)) {
    table()->version = 1;
    table()->unit_size = unaccepted_memory_unit;
    table()->base = base;
    table()->bitmap_size = bitmap_size;
  }
  // The header lies at the start of the bytes and the bitmap fills the rest exactly, so its last
  // byte is the last one before the guard page.
  unaccepted_memory_table* table() { return reinterpret_cast<unaccepted_memory_table*>(bytes.data()); }
  std::vector<unsigned> set_bits() {
    std::vector<unsigned> bits;
    // Trusts the table's own bitmap_size, so a test that inflates the length must restore it
    // before calling this.
    for (unsigned i = 0; i < table()->bitmap_size * 8; ++i)
      if (table()->bitmap[i / 8] >> (i % 8) & 1) bits.push_back(i);
    return bits;
  }
  guarded_bytes bytes;
};

// Includes last, unlike the half-open address ranges.
std::vector<unsigned> range(unsigned first, unsigned last) {
  std::vector<unsigned> v;
  for (unsigned i = first; i <= last; ++i) v.push_back(i);
  return v;
}

// Checks both outputs of every case, the accept calls in order and the bits, so memory that is
// dropped or handled twice is caught.
TEST(RecordUnacceptedRange, WholeUnitsGoToTheBitmapTheRestIsAcceptedAtOnce) {
  using ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    const char* name;
    uint64_t base, bitmap_size;
    uint64_t start, end;
    ranges accepted;
    std::vector<unsigned> bits;
  };
  // In the first case the unit is 2 MiB, so 5 to 37 MiB is trimmed to 6 to 36 MiB and the two odd
  // ends are accepted. The bits run from (6 - 4) / 2 = 1 up to, but not including, (36 - 4) / 2 =
  // 16.
  const Case cases[] = {
      {"5 to 37 MiB over a 4 MiB base",
       4 * MiB,
       3,
       5 * MiB,
       37 * MiB,
       {{5 * MiB, 6 * MiB}, {36 * MiB, 37 * MiB}},
       range(1, 15)},
      {"shorter than two units", 4 * MiB, 3, 8 * MiB, 11 * MiB, {{8 * MiB, 11 * MiB}}, {}},
      {"aligned inside the bitmap", 0, 1, 4 * MiB, 8 * MiB, {}, {2, 3}},
      {"starting below the base", 32 * MiB, 1, 16 * MiB, 40 * MiB, {{16 * MiB, 32 * MiB}}, {0, 1, 2, 3}},
      {"wholly below the base", 64 * MiB, 1, 8 * MiB, 16 * MiB, {{8 * MiB, 16 * MiB}}, {}},
      {"reaching beyond the bitmap", 0, 1, 8 * MiB, 40 * MiB, {{16 * MiB, 40 * MiB}}, {4, 5, 6, 7}},
      // Only the range itself is accepted, never [base + reach, start).
      {"wholly beyond the bitmap", 0, 1, 32 * MiB, 40 * MiB, {{32 * MiB, 40 * MiB}}, {}},
      {"far beyond a bitmap of one word", 0, 8, 512 * MiB, 520 * MiB, {{512 * MiB, 520 * MiB}}, {}},
      {"the last unit of the bitmap", 0, 8, 124 * MiB, 128 * MiB, {}, {62, 63}},
      {"empty", 0, 1, 8 * MiB, 8 * MiB, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    guarded_table t(c.base, c.bitmap_size);
    accepted.clear();
    record_unaccepted_range_in(t.table(), c.start, c.end, record_acceptance);
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(t.set_bits(), c.bits);
  }
}

// A loader's table whose length times the unit does not fit in 64 bits:
// the reach must not wrap (to 0, which accepted everything at once and
// recorded nothing).
TEST(RecordUnacceptedRange, AHugeLengthDoesNotWrapTheReach) {
  // 2^61 bytes times 8 bits is 2^64, which wraps to 0 in a plain multiplication.
  for (uint64_t length : {uint64_t{1} << 61, ~uint64_t{0}}) {
    SCOPED_TRACE(length);
    // The bitmap really has one byte and only the length claims more. The range 4 to 8 MiB needs
    // bits 2 and 3, which lie in that byte.
    guarded_table t(0, 1);
    t.table()->bitmap_size = length;
    accepted.clear();
    record_unaccepted_range_in(t.table(), 4 * MiB, 8 * MiB, record_acceptance);
    EXPECT_TRUE(accepted.empty());
    // Put back before set_bits, which would otherwise read on into the guard page.
    t.table()->bitmap_size = 1;
    EXPECT_EQ(t.set_bits(), (std::vector<unsigned>{2, 3}));
  }
}

// A null table gives unit 0, so even this 56 MiB range goes out untrimmed in a single accept call.
TEST(RecordUnacceptedRange, WithoutATableEverythingIsAcceptedAtOnce) {
  accepted.clear();
  record_unaccepted_range_in(nullptr, 8 * MiB, 64 * MiB, record_acceptance);
  EXPECT_EQ(accepted, (std::vector<std::pair<uint64_t, uint64_t>>{{8 * MiB, 64 * MiB}}));
}

// Goes through the public function, and so through the real accept_memory_range and the global
// table pointer. After the reset no platform that can accept memory is known, so any accept call
// ends the process.
TEST(RecordUnacceptedRangeDeathTest, APlatformThatCannotAcceptHalts) {
  reset_stub_and_fake_hardware();
  guarded_table t(0, 1);
  unaccepted_table_pointer = t.table();
  record_unaccepted_range(4 * MiB, 8 * MiB);  // whole units: nothing to accept
  EXPECT_EQ(t.set_bits(), (std::vector<unsigned>{2, 3}));
  // 5 MiB is not on a unit boundary, so 5 to 6 MiB has to be accepted at once, which halts. The
  // death test runs this in a child process, leaving the parent alive.
  EXPECT_EXIT(record_unaccepted_range(5 * MiB, 8 * MiB), testing::ExitedWithCode(fake_halt_exit_status),
              "Cannot accept memory: unknown platform");
}

TEST(BitmapSetRange, SetsExactlyTheBitsNamed) {
  struct Case {
    uint64_t first, count;
  } cases[] = {{0, 1}, {3, 5}, {0, 64}, {60, 8}, {63, 2}, {5, 130}, {64, 64}, {127, 1}, {10, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "+" << c.count);
    guarded_bytes bitmap(std::vector<uint8_t>(24, 0));
    bitmap_set_range(bitmap.data(), c.first, c.count);
    // Looks at all 192 bits of the 24 bytes, so a stray bit outside the range fails as surely as a
    // missing one inside.
    for (uint64_t bit = 0; bit < 192; ++bit) {
      const bool set = bitmap.data()[bit / 8] >> (bit % 8) & 1;
      EXPECT_EQ(set, bit >= c.first && bit < c.first + c.count) << bit;
    }
  }
}

class AllocateUnacceptedTable : public testing::Test {
 protected:
  void SetUp() override {
    reset_stub_and_fake_hardware();
    stub_firmware.system_table = firmware.system_table();
  }

  // Fetches a real snapshot from the fake firmware and frees it afterwards, so whatever remains in
  // the pool belongs to the table. The snapshot is the first pool allocation and the table the
  // second.
  efi_status allocate() {
    boot_memory_map* snapshot = nullptr;
    EXPECT_EQ(fetch_memory_map(&snapshot, false), efi_success);
    const efi_status status = allocate_unaccepted_table(descriptor_count(snapshot), snapshot);
    firmware.system_table()->boot_services->free_pool(snapshot);
    return status;
  }
  FakeFirmware firmware;
};

// The unaccepted regions span 5 to 37 MiB, which rounds outward to 4 to 38 MiB. The ordinary
// memory from 20 to 24 MiB lies inside that span and is covered by the bitmap as well.
TEST_F(AllocateUnacceptedTable, CoversTheUnacceptedDescriptorsOfTheSnapshot) {
  firmware.add_region(efi_conventional_memory, 1 * MiB, 1024);
  firmware.add_region(efi_unaccepted_memory, 5 * MiB, 15 * MiB / 0x1000);
  firmware.add_region(efi_conventional_memory, 20 * MiB, 1024);
  firmware.add_region(efi_unaccepted_memory, 24 * MiB, 13 * MiB / 0x1000);  // to 37 MiB
  ASSERT_EQ(allocate(), efi_success);
  auto* table = static_cast<unaccepted_memory_table*>(firmware.table(unaccepted_memory_table_guid));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(unaccepted_table_pointer, table);
  EXPECT_EQ(table->version, 1u);
  EXPECT_EQ(table->unit_size, 2 * MiB);
  EXPECT_EQ(table->base, 4 * MiB);
  EXPECT_EQ(table->bitmap_size, 3u) << "34 MiB at 16 MiB a byte, rounded up";
  // Creating the table marks nothing, even though unaccepted regions were found.
  EXPECT_EQ(table->bitmap[0] | table->bitmap[1] | table->bitmap[2], 0);
  ASSERT_EQ(firmware.pool.count(table), 1u);
  EXPECT_EQ(firmware.pool[table].type, efi_acpi_reclaim_memory);
  // 24 bytes of header plus the three bitmap bytes.
  EXPECT_EQ(firmware.pool[table].size, 24u + 3);
}

TEST_F(AllocateUnacceptedTable, NoUnacceptedMemoryNoTable) {
  firmware.add_region(efi_conventional_memory, 1 * MiB, 1024);
  EXPECT_EQ(allocate(), efi_success);
  EXPECT_EQ(unaccepted_table_pointer, nullptr);
  EXPECT_TRUE(firmware.tables().empty());
  EXPECT_TRUE(firmware.pool.empty());
}

// The loader's one-byte bitmap reaches 16 MiB and the region starts at 64 MiB, yet the table is
// taken as it is: its coverage is not compared with the map, and no second table is allocated.
TEST_F(AllocateUnacceptedTable, ALoadersTableIsTakenWhenItsVersionIsKnown) {
  guarded_table loaders(0, 1);
  firmware.install_table(unaccepted_memory_table_guid, loaders.table());
  firmware.add_region(efi_unaccepted_memory, 64 * MiB, 1024);
  EXPECT_EQ(allocate(), efi_success);
  EXPECT_EQ(unaccepted_table_pointer, loaders.table());
  EXPECT_TRUE(firmware.pool.empty());

  // Cleared so that the null check below shows that a table of unknown version is not stored.
  unaccepted_table_pointer = nullptr;
  loaders.table()->version = 2;
  EXPECT_EQ(allocate(), efi_unsupported);
  EXPECT_EQ(unaccepted_table_pointer, nullptr);
  EXPECT_EQ(firmware.console_text(), "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n");
}

// For the failed install, the empty pool shows that the table allocated just before was freed
// again.
TEST_F(AllocateUnacceptedTable, FailuresAreReportedAndLeaveNothing) {
  firmware.add_region(efi_unaccepted_memory, 64 * MiB, 1024);
  struct Case {
    const char* service;
    // Which call of the service fails. It is 2 for AllocatePool because the first call serves the
    // snapshot.
    unsigned call;
    const char* message;
  } cases[] = {
      {"AllocatePool", 2, "EFI stub: ERROR: Failed to allocate unaccepted memory config table\r\n"},
      {"InstallConfigurationTable", 1, "EFI stub: ERROR: Failed to install unaccepted memory config table!\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    firmware.console.clear();
    // Counts restart for each case, so the call numbers above hold in both.
    firmware.calls.clear();
    firmware.clear_failures();
    firmware.fail_call(c.service, c.call, efi_out_of_resources);
    EXPECT_EQ(allocate(), efi_out_of_resources);
    EXPECT_EQ(firmware.console_text(), c.message);
    EXPECT_TRUE(firmware.pool.empty());
    EXPECT_TRUE(firmware.tables().empty());
    EXPECT_EQ(unaccepted_table_pointer, nullptr);
  }
}

}  // namespace
