// Memory acceptance: the bitmap operations, the table lookup, the walk
// over the bitmap, and the platforms that accept (the fake TDX module and
// the fake SNP platform), or none.
#include "memory_acceptance.h"

#include <gtest/gtest.h>

#include <string>

#include "confidential_guest_fixture.h"

namespace {

using testing::ExitedWithCode;

constexpr uint64_t MiB = 1 << 20;

// Bit 0 comes first, so the string runs in rising bit order, the reverse of binary notation: 0x14
// becomes 00101000. The vector must hold at least count bits.
std::string bits_of(const std::vector<uint8_t>& bitmap, uint64_t count) {
  std::string s;
  for (uint64_t n = 0; n < count; ++n) s.push_back((bitmap[n / 8] >> (n % 8)) & 1 ? '1' : '0');
  return s;
}

// Exact-size bitmaps: under ASan a byte touched beyond them is reported.
TEST(UnacceptedBitmap, SetAndClearTouchOnlyTheBitsNamed) {
  // The rows cover an empty range, one inside a byte, a full byte, one across two bytes, one with
  // a whole byte in the middle (bits 7 to 16) and the very last bit of the bitmap.
  struct Case {
    size_t bytes;
    uint64_t first, count;
    const char* set;
  } cases[] = {
      {1, 0, 0, "00000000"},
      {1, 3, 2, "00011000"},
      {1, 0, 8, "11111111"},
      {2, 6, 4, "0000001111000000"},
      {3, 7, 10, "000000011111111110000000"},
      {3, 23, 1, "000000000000000000000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    std::vector<uint8_t> bitmap(c.bytes, 0);
    bitmap_set_range(bitmap.data(), c.first, c.count);
    EXPECT_EQ(bits_of(bitmap, c.bytes * 8), c.set);
    std::vector<uint8_t> full(c.bytes, 0xff);
    bitmap_clear_range(full.data(), c.first, c.count);
    // Clearing the same range in a full bitmap must give the exact complement of the pattern
    // expected from setting it.
    std::string cleared = c.set;
    for (char& ch : cleared) ch = ch == '1' ? '0' : '1';
    EXPECT_EQ(bits_of(full, c.bytes * 8), cleared);
  }
}

TEST(UnacceptedBitmap, FindNextSetAndClear) {
  std::vector<uint8_t> bitmap = {0x00, 0x14, 0xff};  // bits 10, 12, 16-23
  // The last three rows test the limit: bit 12 is set but not below limit 12, so the set search
  // returns 12 as "none"; from equal to limit returns limit; and from = 30 returns 24, not 30.
  struct Case {
    uint64_t limit, from, set, clear;
  } cases[] = {
      {24, 0, 10, 0},   {24, 10, 10, 11}, {24, 11, 12, 11}, {24, 13, 16, 13},
      {24, 16, 16, 24}, {12, 11, 12, 11}, {11, 11, 11, 11}, {24, 30, 24, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << " from " << c.from);
    EXPECT_EQ(bitmap_find_next_set(bitmap.data(), c.limit, c.from), c.set);
    EXPECT_EQ(bitmap_find_next_clear(bitmap.data(), c.limit, c.from), c.clear);
  }
}

// A table in host memory: header and an exact-size bitmap.
struct table_fixture {
  // Owns the memory that table() points into, so the fixture must outlive each use of
  // unaccepted_table_pointer that refers to it.
  std::vector<uint8_t> bytes;
  unaccepted_memory_table* table() { return reinterpret_cast<unaccepted_memory_table*>(bytes.data()); }
  // The bitmap starts as all zeros, meaning nothing is left to accept; a test sets the bits it
  // needs.
  table_fixture(uint64_t base, uint64_t bitmap_size, uint32_t unit = unaccepted_memory_unit)
      : bytes(sizeof(unaccepted_memory_table) + bitmap_size, 0) {
    table()->version = 1;
    table()->unit_size = unit;
    table()->base = base;
    table()->bitmap_size = bitmap_size;
  }
  // Returns a copy of the bytes behind the header, taken at the time of the call.
  std::vector<uint8_t> bitmap() const { return {bytes.begin() + sizeof(unaccepted_memory_table), bytes.end()}; }
};

// The accepted ranges, from the fake TDX module's accepts (joined).
std::vector<std::pair<uint64_t, uint64_t>> accepted_ranges() {
  // Indexed by the accept's level: 4 KiB, 2 MiB and 1 GiB.
  static const uint64_t sizes[] = {0x1000, 0x200000, 0x40000000};
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const fake_tdx_accept& a : fake_tdx().accepted) {
    const uint64_t end = a.address + sizes[a.level];
    // Joining makes the result independent of the page sizes chosen for a range. Separate runs
    // stay separate, since at least one clear unit lies between them.
    if (!ranges.empty() && ranges.back().second == a.address)
      ranges.back().second = end;
    else
      ranges.emplace_back(a.address, end);
  }
  return ranges;
}

class MemoryAcceptance : public testing::Test {
 protected:
  void SetUp() override {
    fresh_guest();
    fake_tdx_attach();
  }
};

TEST_F(MemoryAcceptance, AcceptsEachRunOfSetBitsOnceAndClearsThem) {
  using ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  const uint64_t base = 64 * MiB;
  // Each bit stands for 2 MiB above base, and the two-byte bitmap reaches 32 MiB. In "two runs"
  // the limit is 16 / 2 = 8, and bits 2 and 4 give the ranges at 4 and 8 MiB. In "one run of
  // three" the walk covers units 5 to 7, so bit 9 stays set.
  struct Case {
    const char* name;
    std::vector<uint64_t> set_bits;
    uint64_t start, size;
    ranges accepted;
    const char* left;  // the first 16 bits afterwards
  };
  const Case cases[] = {
      {"a range ending below the base", {0, 1}, 8 * MiB, 16 * MiB, {}, "1100000000000000"},
      {"a range starting below the base", {0, 1}, 32 * MiB, 34 * MiB, {{base, base + 2 * MiB}}, "0100000000000000"},
      {"partly covered units count whole", {0, 1}, base + MiB, 3 * MiB, {{base, base + 4 * MiB}}, "0000000000000000"},
      {"two runs",
       {2, 4},
       base,
       16 * MiB,
       {{base + 4 * MiB, base + 6 * MiB}, {base + 8 * MiB, base + 10 * MiB}},
       "0000000000000000"},
      {"beyond the bitmap", {15}, base + 28 * MiB, 64 * MiB, {{base + 30 * MiB, base + 32 * MiB}}, "0000000000000000"},
      {"one run of three",
       {5, 6, 7, 9},
       base + 10 * MiB,
       6 * MiB,
       {{base + 10 * MiB, base + 16 * MiB}},
       "0000000001000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not per row, so each row resets the guest and attaches the TDX
    // module itself.
    fresh_guest();
    fake_tdx_attach();
    table_fixture t(base, 2);
    // The bits are set through the table itself, since the fixture's bitmap() only hands out a
    // copy.
    for (uint64_t bit : c.set_bits) bitmap_set_range(t.table()->bitmap, bit, 1);
    unaccepted_table_pointer = t.table();
    accept_memory_via_bitmap(c.start, c.size);
    EXPECT_EQ(accepted_ranges(), c.accepted);
    EXPECT_EQ(bits_of(t.bitmap(), 16), c.left);
    // A second call over the same range finds nothing.
    fake_tdx().accepted.clear();
    accept_memory_via_bitmap(c.start, c.size);
    EXPECT_TRUE(fake_tdx().accepted.empty());
  }
}

TEST_F(MemoryAcceptance, NoTableOrNoEfiBootMeansNothingToAccept) {
  // The size is huge but the range does not wrap; without a table the call returns before looking
  // at it. Checking tries rather than accepted shows that no accept was even attempted.
  accept_memory_via_bitmap(0, ~uint64_t{0} >> 1);
  EXPECT_TRUE(fake_tdx().tries.empty());
  // A zeroed record carries no EFI signature, so the lookup gives up before it reads a
  // configuration table.
  boot_parameter_record record{};
  active_boot_record = &record;
  EXPECT_FALSE(find_unaccepted_memory_table());
  EXPECT_EQ(unaccepted_table_pointer, nullptr);
}

// A 64-bit system table at 0x70000 whose one configuration table is t.
void install_efi_table(boot_parameter_record* record, unaccepted_memory_table* t) {
  fake_memory_region(0x70000, 0x100);
  fake_memory_region(0x71000, 24);
  const uint32_t count = 1;
  // The entry holds the host pointer as its address, which the lookup turns straight back into a
  // pointer.
  const uint64_t array = 0x71000, table = reinterpret_cast<uintptr_t>(t);
  memcpy(fake_memory(0x70000) + efi_system_table64_count_offset, &count, 4);
  memcpy(fake_memory(0x70000) + efi_system_table64_array_offset, &array, 8);
  // A 64-bit configuration table entry is 24 bytes: the GUID in the first 16, then the table's
  // address.
  memcpy(fake_memory(0x71000), unaccepted_memory_guid.bytes, 16);
  memcpy(fake_memory(0x71000) + 16, &table, 8);
  // Four bytes are copied, without the string's terminating zero: this signature marks a 64-bit
  // EFI boot.
  memcpy(&record->efi_info, "EL64", 4);
  record->efi_info.efi_systab = 0x70000;
  active_boot_record = record;
}

TEST_F(MemoryAcceptance, TheTableIsFoundThroughTheConfigurationTables) {
  table_fixture t(0, 1);
  boot_parameter_record record{};
  install_efi_table(&record, t.table());
  EXPECT_TRUE(find_unaccepted_memory_table());
  EXPECT_EQ(unaccepted_table_pointer, t.table());
}

TEST_F(MemoryAcceptance, AnotherVersionStops) {
  table_fixture t(0, 1);
  t.table()->version = 2;
  boot_parameter_record record{};
  install_efi_table(&record, t.table());
  // The version message goes straight to fatal_error_halt with its own newline, so one more line
  // break precedes the halt text than after a message from fatal_error_formatted.
  EXPECT_EXIT(find_unaccepted_memory_table(), ExitedWithCode(fake_halt_exit_status),
              "^\n\nUnknown version of unaccepted memory table\n\n\n -- System halted$");
}

// The fields are checked before any arithmetic: a unit of 0 divided by
// zero, a huge length overflowed the reach. A range that wraps is the
// caller's fault and is named as such.
TEST_F(MemoryAcceptance, InvalidUnitOrLengthOrRangeStopsBeforeAnyArithmetic) {
  const char* const invalid_table =
      "^\n\nUnaccepted memory table has an invalid unit size or length\n\n -- System halted$";
  // A length of 2^61 bytes wraps to 0 bits. A length of 1 reaches 8 * 2 MiB = 16 MiB, more than
  // the 4 MiB left above the fourth row's base. The last two rows have a valid table, so their
  // message must name the range: from 1, a size of 2^64 - 1 ends exactly at 2^64.
  struct Case {
    const char* name;
    uint32_t unit;
    uint64_t base, length, start, size;
    const char* message;
  } cases[] = {
      {"unit 0", 0, 0, 1, 0, 2 * MiB, invalid_table},
      {"unit not a multiple of 4 KiB", 0x1800, 0, 1, 0, 2 * MiB, invalid_table},
      {"reach overflows", unaccepted_memory_unit, 0, uint64_t{1} << 61, 0, 2 * MiB, invalid_table},
      {"base + reach overflows", unaccepted_memory_unit, ~uint64_t{0} - 4 * MiB, 1, 0, 2 * MiB, invalid_table},
      {"end overflows", unaccepted_memory_unit, 0, 1, ~uint64_t{0} - MiB, 2 * MiB,
       "^\n\nCannot accept memory: 0x200000 bytes at 0xffffffffffefffff reach past the end of the address "
       "space\n\n -- System halted$"},
      {"end one past the top", unaccepted_memory_unit, 0, 1, 1, ~uint64_t{0},
       "^\n\nCannot accept memory: 0xffffffffffffffff bytes at 0x1 reach past the end of the address "
       "space\n\n -- System halted$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table_fixture t(c.base, 1, c.unit);
    // Only the field changes; the allocation stays at one bitmap byte, so the huge length costs no
    // memory.
    t.table()->bitmap_size = c.length;
    // With every bit set, a call that got past the checks would find units to accept.
    t.table()->bitmap[0] = 0xff;
    unaccepted_table_pointer = t.table();
    EXPECT_EXIT(accept_memory_via_bitmap(c.start, c.size), ExitedWithCode(fake_halt_exit_status), c.message);
  }
}

TEST(MemoryAcceptanceDeathTest, AnUnknownPlatformHalts) {
  // Neither platform is attached here, which is why this test does not use the MemoryAcceptance
  // fixture.
  fresh_guest();
  EXPECT_EXIT(accept_memory_range(0x100000, 0x200000), testing::ExitedWithCode(fake_halt_exit_status),
              "\n\nCannot accept memory: unknown platform\n\n\n -- System halted");
}

TEST_F(MemoryAcceptance, ATdxRefusalStopsWithoutTheNewline) {
  // The refused address is the start of the one 4 KiB page requested below.
  fake_tdx().refused = {{0x200000, 0}};
  EXPECT_EXIT(accept_memory_range(0x200000, 0x201000), ExitedWithCode(fake_halt_exit_status),
              "^\n\nTDX: Failed to accept memory\n\n -- System halted$");
}

TEST(MemoryAcceptanceSnp, OnePageStateChangeAndOneValidationPer4KiB) {
  fresh_guest();
  fake_sev_attach();
  // Plain TEST without the TDX module, so accept_memory_range falls through to the SNP branch.
  fake_sev_processor(0x7);
  fake_memory_region(0x400000, 0x8000);  // the first and last bytes of each page are read after validation
  accept_memory_range(0x400000, 0x408000);
  // 0x8000 bytes are eight 4 KiB pages. The size is asserted, not just expected, because the loop
  // indexes both lists.
  ASSERT_EQ(fake_sev().page_state_changes.size(), 8u);
  ASSERT_EQ(fake_sev().pvalidates.size(), 8u);
  for (uint64_t i = 0; i < 8; ++i) {
    const uint64_t page = 0x400000 + i * 0x1000;
    EXPECT_EQ(fake_sev().page_state_changes[i], std::make_pair(page, uint64_t{1}));
    EXPECT_EQ(fake_sev().pvalidates[i], std::make_pair(page, true));
    EXPECT_TRUE(fake_sev().rmp[page].validated);
  }
  // TDX was asked first, and its negative answer is cached.
  EXPECT_EQ(tdx_guest_checked, 1);
  EXPECT_EQ(tdx_guest_present, 0);
}

}  // namespace
