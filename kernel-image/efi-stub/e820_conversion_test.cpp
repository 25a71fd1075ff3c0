// The final memory map into e820 entries: the type table, merging, the
// extension beyond 128 entries (right before a page the process cannot
// write) and unaccepted memory.
#include "e820_conversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "memory_acceptance.h"
#include "stub_options.h"
#include "stub_test_harness.h"

namespace {

constexpr uint64_t MiB = 0x100000;
// Larger than the 40 bytes of efi_memory_descriptor, so the conversion must step by the size in
// efi_info and not by sizeof.
constexpr uint64_t descriptor_size = 48;

struct descriptor {
  uint32_t type;
  // Whole pages are expected in bytes, as the page count is a truncating division.
  uint64_t start, bytes;
  uint64_t attribute = efi_memory_wb;
};

class E820Conversion : public testing::Test {
 protected:
  void SetUp() override {
    reset_stub_and_fake_hardware();
    record = std::make_unique<boot_parameter_record>();
    std::memset(record.get(), 0, sizeof *record);
  }

  // Lays the descriptors out as the firmware does and points efi_info at them.
  void final_map(const std::vector<descriptor>& map) {
    // The filler stays in the last 8 bytes of each descriptor, so a wrong stride would read it as
    // map data.
    bytes.assign(map.size() * descriptor_size, 0x5a);
    for (size_t i = 0; i < map.size(); ++i) {
      efi_memory_descriptor d{};
      d.type = map[i].type;
      d.physical_start = map[i].start;
      d.number_of_pages = map[i].bytes / efi_page_size;
      d.attribute = map[i].attribute;
      std::memcpy(bytes.data() + i * descriptor_size, &d, sizeof d);
    }
    const uint64_t address = reinterpret_cast<uintptr_t>(bytes.data());
    // The record holds the address of bytes as two 32-bit halves, so bytes must stay unchanged
    // until the conversion has run.
    record->efi_info.efi_memmap = static_cast<uint32_t>(address);
    record->efi_info.efi_memmap_hi = static_cast<uint32_t>(address >> 32);
    record->efi_info.efi_memdesc_size = descriptor_size;
    record->efi_info.efi_memmap_size = static_cast<uint32_t>(bytes.size());
  }

  // An extension with room for capacity entries, against a guard page.
  e820_extension reserve(uint64_t capacity) {
    // A second call releases the earlier extension, so a node from a previous reserve must not be
    // used after it.
    extension_bytes = std::make_unique<guarded_bytes>(std::vector<uint8_t>(e820_extension_bytes(capacity), 0));
    return {reinterpret_cast<setup_data*>(extension_bytes->data()), capacity};
  }

  std::vector<e820_entry> entries() const {
    // Covers the record's own table only; entries in the extension have to be read from its node.
    return std::vector<e820_entry>(record->e820_table, record->e820_table + record->e820_entries);
  }

  std::unique_ptr<boot_parameter_record> record;
  std::vector<uint8_t> bytes;
  std::unique_ptr<guarded_bytes> extension_bytes;
};

// Every other descriptor a distinct type, 1 MiB apart: no merging.
TEST_F(E820Conversion, TypesMapToE820Types) {
  // The expected e820 types are plain numbers, so a changed constant fails here as well. Types 16
  // and 0x70000000 have no case in the conversion and must leave no entry.
  struct Case {
    uint32_t efi_type;
    uint32_t e820_type;  // 0: no entry
  } cases[] = {
      {efi_reserved_memory_type, 2},
      {efi_loader_code, 1},
      {efi_loader_data, 1},
      {efi_boot_services_code, 1},
      {efi_boot_services_data, 1},
      {efi_runtime_services_code, 2},
      {efi_runtime_services_data, 2},
      {efi_conventional_memory, 1},
      {efi_unusable_memory, 5},
      {efi_acpi_reclaim_memory, 3},
      {efi_acpi_memory_nvs, 4},
      {efi_memory_mapped_io, 2},
      {efi_memory_mapped_io_port_space, 2},
      {efi_pal_code, 2},
      {efi_persistent_memory, 7},
      {16, 0},
      {0x70000000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.efi_type);
    // Clearing the record makes sure that alt_mem_k was set by this conversion and not by the case
    // before.
    std::memset(record.get(), 0, sizeof *record);
    final_map({{c.efi_type, 16 * MiB, 2 * MiB}});
    // An empty extension is enough as long as the map needs no more than 128 entries.
    ASSERT_EQ(convert_memory_map_to_e820(record.get(), {}), efi_success);
    EXPECT_EQ(record->alt_mem_k, 0x8000u);
    if (c.e820_type == 0) {
      EXPECT_EQ(record->e820_entries, 0);
    } else {
      ASSERT_EQ(record->e820_entries, 1);
      EXPECT_EQ(record->e820_table[0].addr, 16 * MiB);
      EXPECT_EQ(record->e820_table[0].size, 2 * MiB);
      EXPECT_EQ(record->e820_table[0].type, c.e820_type);
    }
  }
}

TEST_F(E820Conversion, AdjacentDescriptorsOfOneTypeMerge) {
  // The first three descriptors and the fifth join into one RAM entry from 0 to 4 MiB. The gap up
  // to 5 MiB, the change to ACPI memory at 6 MiB and the change back at 7 MiB each open another,
  // which makes four.
  final_map({
      {efi_conventional_memory, 0, 1 * MiB},
      {efi_conventional_memory, 1 * MiB, 1 * MiB},  // adjacent: merges
      {efi_loader_data, 2 * MiB, 1 * MiB},          // RAM too: merges
      {16, 64 * MiB, 1 * MiB},                      // no entry, breaks nothing
      {efi_boot_services_code, 3 * MiB, 1 * MiB},   // still adjacent to the last entry
      {efi_conventional_memory, 5 * MiB, 1 * MiB},  // a gap: new entry
      {efi_acpi_reclaim_memory, 6 * MiB, 1 * MiB},  // another type: new entry
      {efi_conventional_memory, 7 * MiB, 1 * MiB},
  });
  ASSERT_EQ(convert_memory_map_to_e820(record.get(), {}), efi_success);
  const std::vector<e820_entry> e = entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].addr, 0u);
  EXPECT_EQ(e[0].size, 4 * MiB);
  EXPECT_EQ(e[0].type, 1u);
  EXPECT_EQ(e[1].addr, 5 * MiB);
  EXPECT_EQ(e[2].type, 3u);
  // The entry before this one is ACPI memory, so this RAM cannot join the RAM entry at 5 MiB.
  EXPECT_EQ(e[3].addr, 7 * MiB);
}

TEST_F(E820Conversion, SoftReservedMemoryUnlessNosoftreserve) {
  const std::vector<descriptor> map = {
      {efi_conventional_memory, 16 * MiB, 2 * MiB, efi_memory_wb | efi_memory_specific_purpose}};
  final_map(map);
  ASSERT_EQ(convert_memory_map_to_e820(record.get(), {}), efi_success);
  EXPECT_EQ(record->e820_table[0].type, e820_type_soft_reserved);
  stub_options.nosoftreserve = true;
  // The map can be converted again without laying it out anew, since the conversion only reads it
  // and starts filling at entry 0.
  ASSERT_EQ(convert_memory_map_to_e820(record.get(), {}), efi_success);
  EXPECT_EQ(record->e820_table[0].type, e820_type_ram);
}

// Alternating types, 1 MiB each: n entries.
std::vector<descriptor> alternating(unsigned n) {
  std::vector<descriptor> map;
  for (unsigned i = 0; i < n; ++i)
    map.push_back({i % 2 ? efi_reserved_memory_type : efi_conventional_memory, i * MiB, 1 * MiB});
  return map;
}

TEST_F(E820Conversion, EntriesBeyond128GoToTheExtension) {
  // With a node already in the chain, the extension must be linked behind it and the head in the
  // record must stay.
  setup_data existing{};
  existing.type = setup_data_pci_rom;
  record->hdr.setup_data = reinterpret_cast<uintptr_t>(&existing);
  final_map(alternating(130));
  // Exactly the room needed: 130 entries less the 128 in the record.
  const e820_extension extension = reserve(2);
  ASSERT_EQ(convert_memory_map_to_e820(record.get(), extension), efi_success);
  EXPECT_EQ(record->e820_entries, 128);
  EXPECT_EQ(record->e820_table[127].addr, 127 * MiB);
  EXPECT_EQ(existing.next, reinterpret_cast<uintptr_t>(extension.node)) << "appended at the end of the chain";
  EXPECT_EQ(extension.node->next, 0u);
  EXPECT_EQ(extension.node->type, setup_data_e820_extension);
  // Two entries of 20 bytes, without the header.
  EXPECT_EQ(extension.node->len, 40u);
  e820_entry extra[2];
  std::memcpy(extra, extension.node->data, sizeof extra);
  EXPECT_EQ(extra[0].addr, 128 * MiB);
  // Index 128 is even and so RAM; index 129 is odd and so reserved.
  EXPECT_EQ(extra[0].type, 1u);
  EXPECT_EQ(extra[1].addr, 129 * MiB);
  EXPECT_EQ(extra[1].type, 2u);
}

TEST_F(E820Conversion, RoomIsCheckedForEachEntryWritten) {
  // 150 descriptors, the last 22 all RAM and adjacent: 129 entries. An
  // extension of one entry is enough, whatever number of descriptors is
  // still to come.
  std::vector<descriptor> map = alternating(128);
  // Descriptor 127 is reserved, so the first of these opens entry 129 in the extension and the
  // other 21 grow it there. This shows that merging also works on an entry outside the record.
  for (unsigned i = 0; i < 22; ++i) map.push_back({efi_conventional_memory, (128 + i) * MiB, 1 * MiB});
  final_map(map);
  e820_extension extension = reserve(1);
  ASSERT_EQ(convert_memory_map_to_e820(record.get(), extension), efi_success);
  EXPECT_EQ(extension.node->len, 20u);
  // The chain was empty, so the node becomes its head.
  EXPECT_EQ(record->hdr.setup_data, reinterpret_cast<uintptr_t>(extension.node));

  // Both cases fail on the first entry without room: entry 129 has no extension at all, and entry
  // 131 would be the third in an extension of two.
  struct Case {
    const char* name;
    unsigned descriptors;
    bool reserved;
    uint64_t capacity;
  } cases[] = {
      {"129 entries and no extension", 129, false, 0},
      {"131 entries and room for 2", 131, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link left by the successful conversion above, without which the check for an
    // empty chain would fail.
    std::memset(record.get(), 0, sizeof *record);
    final_map(alternating(c.descriptors));
    extension = c.reserved ? reserve(c.capacity) : e820_extension{};
    EXPECT_EQ(convert_memory_map_to_e820(record.get(), extension), efi_buffer_too_small);
    EXPECT_EQ(record->hdr.setup_data, 0u) << "nothing appended";
  }
}

TEST_F(E820Conversion, UnacceptedMemoryIsRecordedAndCountsAsRam) {
  // The extra byte is the bitmap, with room for eight units.
  std::vector<uint8_t> table_bytes(sizeof(unaccepted_memory_table) + 1, 0);
  auto* table = reinterpret_cast<unaccepted_memory_table*>(table_bytes.data());
  *table = {1, unaccepted_memory_unit, 0, 1};
  // Must be set before the conversion, which records the unaccepted range while it walks the map.
  unaccepted_table_pointer = table;
  final_map({{efi_conventional_memory, 0, 4 * MiB}, {efi_unaccepted_memory, 4 * MiB, 8 * MiB}});
  ASSERT_EQ(convert_memory_map_to_e820(record.get(), {}), efi_success);
  ASSERT_EQ(record->e820_entries, 1);
  // The 4 MiB of conventional memory and the 8 MiB of unaccepted memory touch and are both RAM, so
  // they form one entry.
  EXPECT_EQ(record->e820_table[0].size, 12 * MiB);
  // With units of 2 MiB, the range from 4 to 12 MiB starts at unit 2 and ends before unit 6, which
  // sets bits 2 to 5: 0x04 + 0x08 + 0x10 + 0x20 = 0x3c.
  EXPECT_EQ(table->bitmap[0], 0x3c) << "units 2 to 5";
}

}  // namespace
