// The accessors of the record's 64-bit values kept as two 32-bit halves,
// checked against the halves' record offsets as the boot protocol places
// them, not against the struct's field names.
#include "boot_parameter_record.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

namespace {

struct split_value {
  const char* name;
  uint64_t (*get)(const boot_parameter_record&);
  void (*set)(boot_parameter_record&, uint64_t);
  size_t low_offset, high_offset;  // of the two 32-bit halves in the record
};

const split_value split_values[] = {
    {"frame_buffer_address", [](const boot_parameter_record& r) { return frame_buffer_address(r.screen_info); },
     [](boot_parameter_record& r, uint64_t v) { set_frame_buffer_address(r.screen_info, v); }, 0x018, 0x03a},
    {"efi_system_table_address", [](const boot_parameter_record& r) { return efi_system_table_address(r.efi_info); },
     [](boot_parameter_record& r, uint64_t v) { set_efi_system_table_address(r.efi_info, v); }, 0x1c4, 0x1d8},
    {"efi_memory_map_address", [](const boot_parameter_record& r) { return efi_memory_map_address(r.efi_info); },
     [](boot_parameter_record& r, uint64_t v) { set_efi_memory_map_address(r.efi_info, v); }, 0x1d0, 0x1dc},
    {"command_line_address", command_line_address, set_command_line_address, 0x228, 0x0c8},
    {"initial_ramdisk_address", initial_ramdisk_address, set_initial_ramdisk_address, 0x218, 0x0c0},
    {"initial_ramdisk_size", initial_ramdisk_size, set_initial_ramdisk_size, 0x21c, 0x0c4},
};

const uint64_t values[] = {
    0x0000000089abcdef,  // low half only
    0x1234567800000000,  // high half only
    0xfedcba9876543210,  // both halves
};

// A fill byte that none of the values contains, so a getter that reads a
// wrong field, or a setter that writes one, shows.
constexpr uint8_t fill = 0xa5;

uint32_t half_at(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t half;
  memcpy(&half, bytes.data() + offset, sizeof half);
  return half;
}

void put_half(std::vector<uint8_t>& bytes, size_t offset, uint32_t half) {
  memcpy(bytes.data() + offset, &half, sizeof half);
}

bool inside_half(size_t offset, size_t half_offset) { return offset >= half_offset && offset < half_offset + 4; }

TEST(SplitRecordValues, SetterWritesBothHalvesAndNothingElse) {
  for (const split_value& s : split_values) {
    for (uint64_t value : values) {
      std::vector<uint8_t> bytes(sizeof(boot_parameter_record), fill);
      s.set(*reinterpret_cast<boot_parameter_record*>(bytes.data()), value);
      EXPECT_EQ(half_at(bytes, s.low_offset), static_cast<uint32_t>(value)) << s.name << " 0x" << std::hex << value;
      EXPECT_EQ(half_at(bytes, s.high_offset), value >> 32) << s.name << " 0x" << std::hex << value;
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (inside_half(i, s.low_offset) || inside_half(i, s.high_offset)) continue;
        ASSERT_EQ(bytes[i], fill) << s.name << " wrote offset " << i;
      }
    }
  }
}

TEST(SplitRecordValues, GetterJoinsTheRawHalves) {
  for (const split_value& s : split_values) {
    for (uint64_t value : values) {
      std::vector<uint8_t> bytes(sizeof(boot_parameter_record), fill);
      put_half(bytes, s.low_offset, static_cast<uint32_t>(value));
      put_half(bytes, s.high_offset, static_cast<uint32_t>(value >> 32));
      EXPECT_EQ(s.get(*reinterpret_cast<const boot_parameter_record*>(bytes.data())), value)
          << s.name << " 0x" << std::hex << value;
    }
  }
}

}  // namespace
