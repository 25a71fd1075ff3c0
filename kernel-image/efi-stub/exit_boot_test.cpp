// Leaving boot services against the fake firmware: the reservations made
// before, the retry when the map key went stale, what is left for the
// kernel, and that nothing but the memory-map services reaches the
// firmware once ExitBootServices has been called.
#include "exit_boot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "memory_acceptance.h"
#include "stub_firmware.h"
#include "stub_test_harness.h"

namespace {

constexpr uint64_t MiB = 0x100000;

// The stub keeps its state in globals such as stub_firmware, so each test starts by resetting them
// and pointing the stub at its own fake's system table. The record is zeroed because tests read
// its counts and links as results of the step.
class ExitBoot : public testing::Test {
 protected:
  void SetUp() override {
    reset_stub_and_fake_hardware();
    stub_firmware.system_table = firmware.system_table();
    record = std::make_unique<boot_parameter_record>();
    std::memset(record.get(), 0, sizeof *record);
  }

  // n descriptors in all: alternating conventional and reserved regions
  // of 1 MiB from 256 MiB.
  void map_of(unsigned n) {
    // A region of 256 pages of 4 KiB is 1 MiB, so region i ends where region i + 1 begins.
    // Neighbours differ in type, which keeps them from being merged into one e820 entry: map_of(4)
    // gives four entries, where touching regions of the same kind would give fewer.
    for (unsigned i = 0; i < n; ++i)
      firmware.add_region(i % 2 ? efi_reserved_memory_type : efi_conventional_memory, 256 * MiB + i * MiB, 256);
  }

  FakeFirmware firmware;
  std::unique_ptr<boot_parameter_record> record;
};

// The key is stored by value beside the map's address because a retry reads the new map into the
// same buffer and overwrites the old key. Setting answer to a failure makes the callback refuse
// the exit.
struct callback_log {
  std::vector<boot_memory_map*> maps;
  std::vector<uint64_t> keys;
  efi_status answer = efi_success;
};

efi_status logging_callback(boot_memory_map* map, void* context) {
  auto* log = static_cast<callback_log*>(context);
  log->maps.push_back(map);
  log->keys.push_back(map->map_key);
  return log->answer;
}

TEST(ExitBootExtension, SizedForTheSnapshotAndTheMapsSlack) {
  // The byte counts are a 16-byte setup_data header plus 20 bytes for each entry: 16 + 1 * 20 = 36
  // and 16 + 34 * 20 = 696. 96 and 97 stand on either side of the point where an extension starts
  // to be needed, since 96 plus the slack of 32 fills the record's 128 entries exactly.
  struct Case {
    uint64_t descriptors, entries, bytes;
  } cases[] = {{0, 0, 0}, {96, 0, 0}, {97, 1, 36}, {130, 34, 696}};
  for (const Case& c : cases) {
    EXPECT_EQ(e820_extension_entries_for(c.descriptors), c.entries) << c.descriptors;
    if (c.entries) {
      EXPECT_EQ(e820_extension_bytes(c.entries), c.bytes) << c.descriptors;
    }
  }
}

TEST_F(ExitBoot, PublishesTheFinalMapAndLeaves) {
  map_of(4);
  callback_log log;
  ASSERT_EQ(exit_boot_services_with_retry(firmware.image_handle(), &log, logging_callback), efi_success);
  ASSERT_EQ(log.maps.size(), 1u);
  boot_memory_map* map = log.maps[0];
  EXPECT_EQ(firmware.table(boot_memory_map_guid), map);
  // The kernel reads this map after boot services are gone, so its buffer has to be of a type that
  // is still preserved then.
  EXPECT_EQ(firmware.pool.at(map).type, efi_acpi_reclaim_memory);
  EXPECT_EQ(firmware.calls["ExitBootServices"], 1u);
  EXPECT_TRUE(firmware.boot_services_ended);
  EXPECT_TRUE(stub_firmware.exit_boot_services_called);
  EXPECT_TRUE(firmware.violations.empty()) << firmware.violations.front();
}

TEST_F(ExitBoot, AStaleKeyIsRetriedOnceWithoutAllocating) {
  map_of(4);
  // The first ExitBootServices answers EFI_INVALID_PARAMETER and the second succeeds. The single
  // AllocatePool below shows that the retry lives off the slack in the first buffer, as allocating
  // is ruled out once the exit has been tried.
  firmware.stale_exits = 1;
  callback_log log;
  ASSERT_EQ(exit_boot_services_with_retry(firmware.image_handle(), &log, logging_callback), efi_success);
  ASSERT_EQ(log.maps.size(), 2u) << "the callback ran twice";
  EXPECT_EQ(log.maps[0], log.maps[1]) << "the same buffer";
  EXPECT_NE(log.keys[0], log.keys[1]);
  EXPECT_EQ(firmware.calls["ExitBootServices"], 2u);
  EXPECT_EQ(firmware.calls["AllocatePool"], 1u);
  EXPECT_EQ(firmware.calls["GetMemoryMap"], 3u) << "size, map, and the map again";
  EXPECT_TRUE(firmware.boot_services_ended);
  EXPECT_TRUE(firmware.violations.empty()) << firmware.violations.front();
}

TEST_F(ExitBoot, ASecondStaleKeyIsTheFailure) {
  map_of(4);
  firmware.stale_exits = 2;
  callback_log log;
  EXPECT_EQ(exit_boot_services_with_retry(firmware.image_handle(), &log, logging_callback), efi_invalid_parameter);
  EXPECT_EQ(firmware.calls["ExitBootServices"], 2u);
  // The stub's flag records that the exit was attempted, the fake's flag that it succeeded. After
  // two refusals they differ, and the stub must still treat the firmware as off limits.
  EXPECT_TRUE(stub_firmware.exit_boot_services_called);
  EXPECT_FALSE(firmware.boot_services_ended);
  EXPECT_TRUE(firmware.violations.empty()) << firmware.violations.front();
}

TEST_F(ExitBoot, OtherFailuresAreReturnedAsTheyCome) {
  map_of(4);
  // GetMemoryMap's third call is the read after a stale key, as the first two ask for the size and
  // then the map. It therefore needs stale set to 1 to be reached, and its failure leaves
  // ExitBootServices called once.
  struct Case {
    const char* name;
    const char* service;
    unsigned call;
    unsigned stale;
    efi_status status;
    unsigned exits;
  } cases[] = {
      {"ExitBootServices refusing otherwise", "ExitBootServices", 1, 0, efi_device_error, 1},
      {"the map read again failing", "GetMemoryMap", 3, 1, efi_buffer_too_small, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_stub_and_fake_hardware();
    stub_firmware.system_table = firmware.system_table();
    // The cases share one fake, so call counts and planned failures are cleared to make numbers
    // such as "the third GetMemoryMap" count within one case.
    firmware.calls.clear();
    firmware.clear_failures();
    firmware.stale_exits = c.stale;
    firmware.fail_call(c.service, c.call, c.status);
    callback_log log;
    EXPECT_EQ(exit_boot_services_with_retry(firmware.image_handle(), &log, logging_callback), c.status);
    EXPECT_EQ(firmware.calls["ExitBootServices"], c.exits);
  }
}

TEST_F(ExitBoot, ARefusingCallbackTakesTheMapBack) {
  map_of(4);
  callback_log log;
  log.answer = efi_aborted;
  EXPECT_EQ(exit_boot_services_with_retry(firmware.image_handle(), &log, logging_callback), efi_aborted);
  EXPECT_EQ(firmware.calls["ExitBootServices"], 0u);
  // The map is published before the callback runs, so a refusal has to remove the table entry as
  // well as free the buffer. An entry left behind would point at freed pool.
  EXPECT_EQ(firmware.table(boot_memory_map_guid), nullptr);
  EXPECT_TRUE(firmware.pool.empty());
}

TEST_F(ExitBoot, EfiInfoDescribesTheFinalMap) {
  map_of(4);
  ASSERT_EQ(exit_boot(firmware.image_handle(), record.get()), efi_success);
  const efi_info_record& info = record->efi_info;
  auto* map = static_cast<boot_memory_map*>(firmware.table(boot_memory_map_guid));
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(info.efi_loader_signature, efi_loader_signature_64);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info.efi_loader_signature), 4), "EL64");
  const uint64_t system_table = reinterpret_cast<uintptr_t>(firmware.system_table());
  // The record holds each address as two 32-bit halves, which are joined here to compare with the
  // full pointer.
  EXPECT_EQ(info.efi_systab | uint64_t{info.efi_systab_hi} << 32, system_table);
  EXPECT_EQ(info.efi_memmap | uint64_t{info.efi_memmap_hi} << 32, reinterpret_cast<uintptr_t>(map->descriptors));
  EXPECT_EQ(info.efi_memmap_size, map->map_size);
  EXPECT_EQ(info.efi_memdesc_size, FakeFirmware::descriptor_size);
  EXPECT_EQ(info.efi_memdesc_version, 1u);
  EXPECT_EQ(record->e820_entries, 4);
  EXPECT_EQ(record->alt_mem_k, 0x8000u);
}

// Allocations are compared as a set, so the order in which the step makes them doesn't matter to
// the test.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Exits with a firmware map of n descriptors; what stays allocated for the
// kernel and the record's e820 state.
TEST(ExitBootWhole, ReservesAnExtensionOnlyForLargeMaps) {
  // The final map's buffer is a 0x28-byte header and 48 bytes per descriptor, with 32 descriptors
  // of slack: 40 + 128 * 48 = 6184 bytes for 96 descriptors. The snapshot isn't listed because it
  // must be freed before the exit.
  struct Case {
    unsigned descriptors;
    std::vector<std::string> left;
    unsigned e820_entries;
    bool extension;
  } cases[] = {
      {96, {"pool " + std::to_string(0x28 + (96 + 32) * 48) + " bytes type 9"}, 96, false},
      {130, {"pool " + std::to_string(0x28 + (130 + 32) * 48) + " bytes type 9", "pool 696 bytes type 2"}, 128, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptors);
    reset_stub_and_fake_hardware();
    FakeFirmware firmware;
    stub_firmware.system_table = firmware.system_table();
    for (unsigned i = 0; i < c.descriptors; ++i)
      firmware.add_region(i % 2 ? efi_reserved_memory_type : efi_conventional_memory, 256 * MiB + i * MiB, 256);
    boot_parameter_record record{};
    ASSERT_EQ(exit_boot(firmware.image_handle(), &record), efi_success);
    EXPECT_EQ(sorted(firmware.live_allocations()), sorted(c.left));
    EXPECT_EQ(record.e820_entries, c.e820_entries);
    if (c.extension) {
      auto* node = reinterpret_cast<setup_data*>(static_cast<uintptr_t>(record.hdr.setup_data));
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(node->type, setup_data_e820_extension);
      // Of 130 entries the record takes 128 and the extension the other 2. The length counts the
      // entries in use, not the 34 for which the 696-byte block has room.
      EXPECT_EQ(node->len, 2u * 20);
    } else {
      EXPECT_EQ(record.hdr.setup_data, 0u);
    }
    EXPECT_TRUE(firmware.violations.empty()) << firmware.violations.front();
    EXPECT_TRUE(firmware.ledger_errors.empty());
  }
}

TEST_F(ExitBoot, FailuresBeforeExitBootServicesGiveEverythingBack) {
  // The call numbers below depend on this map. Its 101 descriptors need 101 - 96 = 5 extension
  // entries, which makes the extension the second AllocatePool; with 96 or fewer the later
  // allocations would each move up by one.
  map_of(100);                                                   // an extension is reserved
  firmware.add_region(efi_unaccepted_memory, 1024 * MiB, 1024);  // and a table made
  struct Case {
    const char* name;
    const char* service;
    unsigned call;
  } cases[] = {
      {"the snapshot", "AllocatePool", 1},
      {"the extension", "AllocatePool", 2},
      {"the unaccepted-memory table", "AllocatePool", 3},
      {"installing that table", "InstallConfigurationTable", 1},
      {"the final map", "AllocatePool", 4},
      {"publishing the final map", "InstallConfigurationTable", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_stub_and_fake_hardware();
    stub_firmware.system_table = firmware.system_table();
    firmware.calls.clear();
    firmware.clear_failures();
    firmware.console.clear();
    firmware.fail_call(c.service, c.call, efi_out_of_resources);
    EXPECT_EQ(exit_boot(firmware.image_handle(), record.get()), efi_out_of_resources);
    EXPECT_FALSE(stub_firmware.exit_boot_services_called);
    EXPECT_EQ(firmware.calls["ExitBootServices"], 0u);
    EXPECT_EQ(firmware.live_allocations(), std::vector<std::string>{});
    EXPECT_TRUE(firmware.tables().empty());
    // The global must be cleared along with the table it points to, or later code would follow it
    // into freed memory.
    EXPECT_EQ(unaccepted_table_pointer, nullptr);
  }
  EXPECT_TRUE(firmware.ledger_errors.empty());
}

TEST_F(ExitBoot, UnacceptedMemoryIsMarkedAfterTheExit) {
  // 4096 pages are the 16 MiB from 16 to 32 MiB, and the unaccepted region follows without a gap.
  // One bitmap bit stands for 2 MiB, so 32 MiB take 16 bits, two full bytes, counted from the
  // table's base and not from address 0.
  firmware.add_region(efi_conventional_memory, 16 * MiB, 4096);
  firmware.add_region(efi_unaccepted_memory, 32 * MiB, 8192);  // 32 MiB, whole units
  ASSERT_EQ(exit_boot(firmware.image_handle(), record.get()), efi_success);
  auto* table = static_cast<unaccepted_memory_table*>(firmware.table(unaccepted_memory_table_guid));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->base, 32 * MiB);
  EXPECT_EQ(table->bitmap_size, 2u);
  EXPECT_EQ(table->bitmap[0], 0xff);
  EXPECT_EQ(table->bitmap[1], 0xff);
  EXPECT_EQ(record->e820_entries, 1) << "16 MiB of RAM and 32 MiB of unaccepted RAM next to it";
  EXPECT_EQ(record->e820_table[0].size, 48 * MiB);
}

}  // namespace
