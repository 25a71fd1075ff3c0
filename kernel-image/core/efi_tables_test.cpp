// The EFI system table and configuration tables seen from the record, on
// the fake machine's memory: both firmware widths, the type-4 setup_data
// array, and the records that name no EFI firmware.
#include "efi_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core_state.h"
#include "fake_hardware.h"
#include "number_parsing.h"
#include "setup_data.h"

namespace {

constexpr uint64_t system_table = 0x7f000000;
constexpr uint64_t config_array = 0x7f001000;
constexpr uint64_t other_array = 0x7f002000;
constexpr uint64_t node_address = 0x7f003000;

efi_table_guid guid_numbered(uint8_t n) {
  efi_table_guid g{};
  for (unsigned i = 0; i < 16; ++i) g.bytes[i] = static_cast<uint8_t>(0xa0 + n + i);
  return g;
}

// Bytes of the fake machine's memory at any modelled address.
uint8_t* mem(uint64_t address) {
  return const_cast<uint8_t*>(static_cast<volatile uint8_t*>(hw_fixed_memory(address, 1)));
}

template <typename T>
void put(uint64_t address, T value) {
  std::memcpy(mem(address), &value, sizeof value);
}

class EfiTables : public testing::Test {
 protected:
  void SetUp() override {
    fake_hardware_reset();
    reset_core_state();
    fake_memory_region(system_table, 0x100);
    fake_memory_region(config_array, 0x1000);
    fake_memory_region(other_array, 0x1000);
    set_efi_system_table_address(record_.efi_info, system_table);
  }

  // entries GUIDs 0..n-1 with tables 0x1000 * (i + 1) in the layout of kind.
  void lay_out_array(uint64_t array, int kind, unsigned n, uint64_t table_base = 0x1000) {
    const uint64_t size = kind == efi_boot_64 ? 24 : 20;
    for (unsigned i = 0; i < n; ++i) {
      const efi_table_guid g = guid_numbered(static_cast<uint8_t>(i));
      std::memcpy(mem(array + i * size), g.bytes, 16);
      if (kind == efi_boot_64)
        put<uint64_t>(array + i * size + 16, table_base * (i + 1));
      else
        put<uint32_t>(array + i * size + 16, static_cast<uint32_t>(table_base * (i + 1)));
    }
  }

  void firmware64(unsigned count, uint64_t array) {
    record_.efi_info.efi_loader_signature = efi_loader_signature_64;
    put<uint64_t>(system_table + 0x68, 0xffffffff00000000ull | count);  // only the low half counts
    put<uint64_t>(system_table + 0x70, array);
  }

  void firmware32(unsigned count, uint32_t array) {
    record_.efi_info.efi_loader_signature = efi_loader_signature_32;
    put<uint32_t>(system_table + 0x40, count);
    put<uint32_t>(system_table + 0x44, array);
  }

  // A setup_data chain: an unrelated node, then a type-4 node of len bytes
  // whose u64 at data offset 0x10 is array.
  void efi_node(uint32_t len, uint64_t array) {
    fake_memory_region(node_address, 0x200);
    setup_data first{node_address + 0x100, setup_data_pci_rom, 8};
    std::memcpy(mem(node_address), &first, sizeof first);
    setup_data efi{0, setup_data_efi, len};
    std::memcpy(mem(node_address + 0x100), &efi, sizeof efi);
    put<uint64_t>(node_address + 0x100 + 16 + 0x10, array);
    record_.hdr.setup_data = node_address;
  }

  boot_parameter_record record_{};
};

TEST_F(EfiTables, KindFromTheSignature) {
  const struct {
    uint32_t signature;
    int kind;
  } cases[] = {{efi_loader_signature_64, efi_boot_64},
               {efi_loader_signature_32, efi_boot_32},
               {0, efi_boot_none},
               {0x34364c46, efi_boot_none}};  // "FL64"
  for (const auto& c : cases) {
    record_.efi_info.efi_loader_signature = c.signature;
    EXPECT_EQ(efi_boot_kind(&record_), c.kind) << std::hex << c.signature;
  }
}

TEST_F(EfiTables, SystemTableFromBothHalves) {
  record_.efi_info.efi_systab = 0x89abcdef;
  record_.efi_info.efi_systab_hi = 0x1;
  EXPECT_EQ(efi_system_table_address(&record_), 0x189abcdefull);
}

TEST_F(EfiTables, Firmware64ArrayAndCount) {
  firmware64(5, config_array);
  lay_out_array(config_array, efi_boot_64, 5);
  uint64_t array = 0;
  uint32_t count = 0;
  ASSERT_EQ(efi_config_table_array(&record_, &array, &count), 0);
  EXPECT_EQ(array, config_array);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(lookup_vendor_table(&record_, array, count, guid_numbered(3)), 0x4000u);
  EXPECT_EQ(lookup_vendor_table(&record_, array, count, guid_numbered(5)), 0u) << "beyond the count";
  EXPECT_EQ(lookup_vendor_table(&record_, array, count, guid_numbered(0)), 0x1000u);
}

TEST_F(EfiTables, Firmware32FindsTheLastOfTwentyEntries) {
  firmware32(20, static_cast<uint32_t>(config_array));
  lay_out_array(config_array, efi_boot_32, 20);
  uint64_t array = 0;
  uint32_t count = 0;
  ASSERT_EQ(efi_config_table_array(&record_, &array, &count), 0);
  EXPECT_EQ(array, config_array);
  EXPECT_EQ(count, 20u);
  EXPECT_EQ(lookup_vendor_table(&record_, array, count, guid_numbered(19)), 20 * 0x1000u);
  // Read as 24-byte entries the same array finds nothing at the right place.
  record_.efi_info.efi_loader_signature = efi_loader_signature_64;
  EXPECT_NE(lookup_vendor_table(&record_, array, count, guid_numbered(19)), 20 * 0x1000u);
}

TEST_F(EfiTables, Type4NodeReplacesTheArrayOf64BitFirmware) {
  const struct {
    const char* name;
    uint32_t len;
    uint64_t node_array;
    uint64_t expected;
  } cases[] = {
      {"its own array", 0x18, other_array, other_array},
      {"a longer node", 0x40, other_array, other_array},
      {"array address 0", 0x18, 0, config_array},
      {"too short to carry the address", 0x17, other_array, config_array},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    firmware64(3, config_array);
    efi_node(c.len, c.node_array);
    uint64_t array = 0;
    uint32_t count = 0;
    ASSERT_EQ(efi_config_table_array(&record_, &array, &count), 0);
    EXPECT_EQ(array, c.expected);
    EXPECT_EQ(count, 3u) << "the count is the system table's";
  }
  // 32-bit firmware ignores the node.
  firmware32(2, static_cast<uint32_t>(config_array));
  efi_node(0x18, other_array);
  uint64_t array = 0;
  uint32_t count = 0;
  ASSERT_EQ(efi_config_table_array(&record_, &array, &count), 0);
  EXPECT_EQ(array, config_array);
}

// Chains that loop back on themselves: the walk ends once it comes round,
// yet a type-4 node anywhere on the way, the last of the loop included, is
// found; without one the system table's array stands.
TEST_F(EfiTables, Type4NodeInALoopingChain) {
  constexpr uint64_t chain = 0x7f100000;
  constexpr unsigned none = ~0u;
  const struct {
    unsigned tail;  // nodes before the loop
    unsigned loop;  // nodes in it
    unsigned efi;   // index of the type-4 node, or none
  } cases[] = {
      {0, 1, none}, {0, 1, 0}, {0, 5, 4}, {3, 9, 11}, {3, 9, 1}, {7, 2, 8}, {2, 31, 32}, {4, 40, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "tail " << c.tail << ", loop " << c.loop << ", type 4 at " << c.efi);
    firmware64(3, config_array);
    const unsigned count = c.tail + c.loop;
    fake_memory_region(chain, count * 0x40);
    const auto node_at = [](unsigned i) { return chain + i * 0x40; };
    fake_setup_data_chain(
        c.tail, c.loop, node_at, [&](unsigned i) { return i == c.efi ? setup_data_efi : setup_data_pci_rom; }, 0x18);
    for (unsigned i = 0; i < count; ++i) put<uint64_t>(node_at(i) + 16 + 0x10, other_array);
    record_.hdr.setup_data = chain;
    uint64_t array = 0;
    uint32_t count_found = 0;
    ASSERT_EQ(efi_config_table_array(&record_, &array, &count_found), 0);
    EXPECT_EQ(array, c.efi == none ? config_array : other_array);
  }
}

TEST_F(EfiTables, RefusalsReadNothing) {
  uint64_t array = 1;
  uint32_t count = 1;
  // No memory is modelled at these addresses: a read would abort.
  boot_parameter_record bare{};
  set_efi_system_table_address(bare.efi_info, 0x12340000);
  EXPECT_EQ(efi_boot_kind(&bare), efi_boot_none);
  EXPECT_EQ(efi_config_table_array(&bare, &array, &count), error_invalid);
  EXPECT_EQ(lookup_vendor_table(&bare, 0x12340000, 20, guid_numbered(0)), 0u);

  bare.efi_info.efi_loader_signature = efi_loader_signature_64;
  EXPECT_EQ(efi_config_table_array(&bare, nullptr, &count), error_invalid);
  EXPECT_EQ(efi_config_table_array(&bare, &array, nullptr), error_invalid);
  set_efi_system_table_address(bare.efi_info, 0);
  EXPECT_EQ(efi_config_table_array(&bare, &array, &count), error_invalid);
  EXPECT_EQ(array, 1u);
  EXPECT_EQ(count, 1u);
}

}  // namespace
