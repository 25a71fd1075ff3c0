// Pages, pool buffers released by scope, configuration tables and
// memory-map snapshots against the fake firmware's ledger.
#include "stub_memory.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fake_firmware.h"
#include "stub_firmware.h"
#include "stub_test_harness.h"

namespace {

// Gives each test its own fake firmware with 4 MiB of backed memory at base, and points the stub's
// global system table at it, since the functions under test find the firmware through that global.
class StubMemory : public testing::Test {
 protected:
  void SetUp() override {
    reset_stub_and_fake_hardware();
    stub_firmware.system_table = firmware.system_table();
    base = firmware.add_backed_memory(0x400000);
  }
  FakeFirmware firmware;
  uint64_t base = 0;
};

// The expected addresses show that the pages are taken from the top of the allowed range. A limit
// of 0x6800 is cut to 0x5fff, so two pages start at 0x4000. A limit of 0x6000 covers just the
// first byte of its page, so it is cut to 0x5fff as well and one page lands at 0x5000. Without a
// limit the last page of the 0x400000 bytes is used, 0x3ff000.
TEST_F(StubMemory, PagesBelowALimitEndAtItsPageBoundary) {
  struct Case {
    const char* name;
    uint64_t size;
    uint64_t highest;  // relative to base, or the no-limit value
    uint64_t address;  // relative to base
    uint64_t pages;
  };
  const Case cases[] = {
      {"limit at the last byte of a page", 0x2000, 0x5fff, 0x4000, 2},
      {"limit inside a page", 0x2000, 0x6800, 0x4000, 2},
      {"limit at a page's first byte", 0x1000, 0x6000, 0x5000, 1},
      {"one byte takes a page", 1, 0x5fff, 0x5000, 1},
      {"one byte more takes another", 0x1001, 0x5fff, 0x4000, 2},
      {"no limit", 0x1000, no_address_limit, 0x3ff000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    efi_physical_address address = 0;
    // The no-limit value is all ones, so adding base would wrap it round to base - 1; it is passed
    // as it is.
    const uint64_t highest = c.highest == no_address_limit ? c.highest : base + c.highest;
    ASSERT_EQ(allocate_pages_below(c.size, &address, highest), efi_success);
    EXPECT_EQ(address, base + c.address);
    ASSERT_EQ(firmware.pages.count(address), 1u);
    EXPECT_EQ(firmware.pages[address].pages, c.pages);
    EXPECT_EQ(firmware.pages[address].type, efi_loader_data);
    // Returned within the loop, with the byte size and not the page count, so the next case finds
    // the same free memory and its address can be predicted.
    return_pages_to_firmware(c.size, address);
    EXPECT_TRUE(firmware.pages.empty());
  }
  // The message is evaluated on failure alone, so front() is not called on an empty list.
  EXPECT_TRUE(firmware.ledger_errors.empty()) << firmware.ledger_errors.front();
}

// 0x1234 is a marker no page allocation would give, so an unwanted write to address shows.
TEST_F(StubMemory, AFailedAllocationKeepsTheAddressAndReturnsTheStatus) {
  firmware.fail_call("AllocatePages", 1, efi_out_of_resources);
  efi_physical_address address = 0x1234;
  EXPECT_EQ(allocate_pages_below(0x1000, &address, no_address_limit), efi_out_of_resources);
  EXPECT_EQ(address, 0x1234u);
}

TEST_F(StubMemory, ReturningNothingCallsNothing) {
  return_pages_to_firmware(0, base);
  EXPECT_EQ(firmware.calls["FreePages"], 0u);
}

// Two buffers leave the scope by different ways: kept is released and freed by hand, dropped is
// freed by its destructor. The pool still holds both after release(), because that hands over the
// pointer without freeing. A second free of the handed-on buffer would show in the ledger and in
// the count of FreePool calls.
TEST_F(StubMemory, PoolBuffersAreReleasedByScope) {
  {
    pool_pointer<uint8_t> kept, dropped;
    ASSERT_EQ(allocate_pool(efi_loader_data, 16, kept.out()), efi_success);
    ASSERT_EQ(allocate_pool(efi_loader_data, 32, dropped.out()), efi_success);
    uint8_t* handed_on = kept.release();
    EXPECT_EQ(kept.get(), nullptr);
    EXPECT_EQ(firmware.pool.size(), 2u);
    firmware.system_table()->boot_services->free_pool(handed_on);
  }
  EXPECT_TRUE(firmware.pool.empty());
  EXPECT_TRUE(firmware.ledger_errors.empty());
  { pool_pointer<uint8_t> empty; }
  EXPECT_EQ(firmware.calls["FreePool"], 2u)
      << "the handed-on buffer by hand, the dropped one by scope; an empty local frees nothing";
}

// The lookup runs once before the GUID is present, with another table installed, to show that a
// mismatch gives null. The ints serve for their addresses alone; their values are not read.
TEST_F(StubMemory, FindsTheFirstConfigurationTableWithTheGuid) {
  int first = 1, second = 2, other = 3;
  firmware.install_table(efi_rng_protocol_guid, &other);
  EXPECT_EQ(find_config_table(boot_memory_map_guid), nullptr);
  firmware.install_table(boot_memory_map_guid, &first);
  firmware.install_table(boot_memory_map_guid, &second);
  EXPECT_EQ(find_config_table(boot_memory_map_guid), &first);
  EXPECT_EQ(find_config_table(efi_rng_protocol_guid), &other);
}

TEST_F(StubMemory, SnapshotsHoldTheMapWithRoomToSpare) {
  firmware.add_region(efi_reserved_memory_type, 0xfee00000, 1);
  for (bool install : {false, true}) {
    SCOPED_TRACE(install ? "published" : "private");
    // Counted before the fetch, because the buffer is sized from the first GetMemoryMap call,
    // which runs before the snapshot's own allocation can add descriptors.
    const size_t descriptors_before = firmware.memory_map().size();
    boot_memory_map* map = nullptr;
    ASSERT_EQ(fetch_memory_map(&map, install), efi_success);
    ASSERT_EQ(firmware.pool.count(map), 1u);
    EXPECT_EQ(firmware.pool[map].type, install ? efi_acpi_reclaim_memory : efi_loader_data);
    EXPECT_EQ(map->descriptor_size, FakeFirmware::descriptor_size);
    EXPECT_EQ(map->descriptor_version, 1u);
    EXPECT_EQ(map->buffer_size, (descriptors_before + 32) * FakeFirmware::descriptor_size);
    // 0x28 is the offset of descriptors, the fixed part of boot_memory_map in front of the buffer.
    EXPECT_EQ(firmware.pool[map].size, 0x28 + map->buffer_size);
    EXPECT_EQ(map->map_key, firmware.map_key);
    // Read again after the fetch, since the snapshot's allocation belongs in the map it recorded.
    // The equal map_key above shows that nothing changed the map after the snapshot was read.
    const auto expected = firmware.memory_map();
    ASSERT_EQ(descriptor_count(map), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(descriptor_at(map, i)->physical_start, expected[i].physical_start);
      EXPECT_EQ(descriptor_at(map, i)->type, expected[i].type);
    }
    EXPECT_EQ(firmware.table(boot_memory_map_guid), install ? map : nullptr);
    // The published entry is removed before its buffer is freed, so the table never points to
    // released memory.
    if (install) firmware.system_table()->boot_services->install_configuration_table(&boot_memory_map_guid, nullptr);
    firmware.system_table()->boot_services->free_pool(map);
  }
}

// Each case makes one service fail on its given call, counted from 1, with install set so that the
// whole path runs. The first case expects a different status from the one injected, because any
// answer to the size query but "buffer too small" becomes efi_load_error; the others come back
// unchanged.
TEST_F(StubMemory, FailedSnapshotsLeaveNothingBehind) {
  struct Case {
    const char* name;
    const char* service;
    unsigned call;
    efi_status status, expected;
  };
  const Case cases[] = {
      {"size query answering otherwise", "GetMemoryMap", 1, efi_device_error, efi_load_error},
      {"pool exhausted", "AllocatePool", 1, efi_out_of_resources, efi_out_of_resources},
      {"table refused", "InstallConfigurationTable", 1, efi_out_of_resources, efi_out_of_resources},
      {"second read failing", "GetMemoryMap", 2, efi_device_error, efi_device_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the counts and the planned failure of the case before, so that the call number refers
    // to this fetch.
    firmware.calls.clear();
    firmware.clear_failures();
    firmware.fail_call(c.service, c.call, c.status);
    boot_memory_map* map = nullptr;
    EXPECT_EQ(fetch_memory_map(&map, true), c.expected);
    EXPECT_EQ(map, nullptr);
    EXPECT_TRUE(firmware.pool.empty());
    // Matters most for the failing second read: the table is already installed by then and has to
    // be taken out again.
    EXPECT_EQ(firmware.table(boot_memory_map_guid), nullptr);
  }
}

}  // namespace
