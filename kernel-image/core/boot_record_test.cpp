/*
 * Runs the clean-up on records filled with non-zero bytes, so that a cleared byte can be told from
 * a kept one, and checks the command line address through a temporarily active record.
 */
#include "boot_record.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

namespace {

std::vector<uint8_t> patterned_record_bytes() {
  std::vector<uint8_t> bytes(sizeof(boot_parameter_record));
  // The final | 1 keeps every byte non-zero: i = 1 gives 8 | 1 = 9, and at i = 73 the sum 512
  // wraps to 0 and becomes 1.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1) | 1;
  return bytes;
}

bool kept_by(const record_preserve_table& table, size_t offset) {
  for (const preserve_range& r : table.ranges)
    if (offset >= r.offset && offset < r.offset + r.length) return true;
  return false;
}

TEST(SanitizeBootRecord, LeavesARecordWithoutSentinelUntouched) {
  auto bytes = patterned_record_bytes();
  auto* record = reinterpret_cast<boot_parameter_record*>(bytes.data());
  record->sentinel = 0;
  const auto before = bytes;
  sanitize_boot_record(record, &decompressor_preserve_table);
  EXPECT_EQ(bytes, before);  // stale acpi_rsdp_addr and edid_info included
}

TEST(SanitizeBootRecord, KeepsExactlyThePreservedRangesWhenTheSentinelIsSet) {
  for (const record_preserve_table* table : {&decompressor_preserve_table, &paging_switch_preserve_table}) {
    auto bytes = patterned_record_bytes();
    auto* record = reinterpret_cast<boot_parameter_record*>(bytes.data());
    record->sentinel = 0xff;
    const auto before = bytes;
    sanitize_boot_record(record, table);
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (kept_by(*table, i))
        ASSERT_EQ(bytes[i], before[i]) << "offset " << i;
      else
        ASSERT_EQ(bytes[i], 0) << "offset " << i;
    }
    EXPECT_EQ(record->sentinel, 0);
    EXPECT_EQ(record->acpi_rsdp_addr, 0u);
    for (uint8_t b : record->edid_info) EXPECT_EQ(b, 0);
    // Literal offsets make this independent of the table: the loop above takes its expectations
    // from the same table, so it would still pass if one of these ranges were dropped.
    EXPECT_EQ(memcmp(record->e820_table, before.data() + 0x2d0, 0xa00), 0);
    EXPECT_EQ(memcmp(&record->efi_info, before.data() + 0x1c0, 0x20), 0);
    EXPECT_EQ(memcmp(&record->cc_blob_address, before.data() + 0x13c, 4), 0);
    EXPECT_EQ(memcmp(&record->hdr, before.data() + 0x1f1, 0x7b), 0);
  }
}

TEST(SanitizeBootRecord, BothTablesHoldTheSameRanges) {
  EXPECT_EQ(memcmp(&decompressor_preserve_table, &paging_switch_preserve_table, sizeof(record_preserve_table)), 0);
  EXPECT_NE(&decompressor_preserve_table, &paging_switch_preserve_table);
}

TEST(CommandLineAddress, CombinesBothHalvesAndIsZeroWithoutALine) {
  boot_parameter_record record{};
  active_boot_record = &record;
  EXPECT_EQ(command_line_address(), 0u);
  record.hdr.cmd_line_ptr = 0x12345678;
  // This half supplies the bits from 32 up, so 0x9a and 0x12345678 join to 0x9a12345678.
  record.ext_cmd_line_ptr = 0x9a;
  EXPECT_EQ(command_line_address(), 0x9a12345678ull);
  // The record is a local, so the global pointer must not outlive this test; clearing it also
  // covers the null case.
  active_boot_record = nullptr;
  EXPECT_EQ(command_line_address(), 0u);
}

}  // namespace
