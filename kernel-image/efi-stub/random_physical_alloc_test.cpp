// The slot tables of the randomized physical allocation, on memory maps
// that exist only in the fake firmware (nothing is written to them).
#include "random_physical_alloc.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "fake_firmware.h"
#include "stub_firmware.h"
#include "stub_options.h"
#include "stub_test_harness.h"

namespace {

constexpr uint64_t MiB = 0x100000;
constexpr uint64_t page = 0x1000;

// The defaults describe ordinary free memory, so a case spells out attribute or type only when it
// tests them.
struct region {
  uint64_t start, bytes;
  uint64_t attribute = efi_memory_wb;
  uint32_t type = efi_conventional_memory;
};

// With these defaults slots start at 16 MiB and every 2 MiB above, and each needs 4 MiB of room,
// so neighbouring slots overlap.
struct request {
  uint64_t size = 4 * MiB;
  uint64_t alignment = 2 * MiB;
  uint32_t seed = 0;
  uint64_t lowest = 16 * MiB;
  uint64_t highest = ~uint64_t{0};
};

struct result {
  efi_status status;
  uint64_t address;
};

// Runs one allocation on a firmware of its own and checks the side effects that go with either
// outcome: one page allocation of the right type and length on success, none on failure.
result allocate(const std::vector<region>& map, const request& r, bool nosoftreserve = false) {
  reset_stub_and_fake_hardware();
  FakeFirmware firmware;
  stub_firmware.system_table = firmware.system_table();
  stub_options.nosoftreserve = nosoftreserve;
  // Regions are given in bytes, while the firmware's map counts pages.
  for (const region& g : map) firmware.add_region(g.type, g.start, g.bytes / page, g.attribute);
  efi_physical_address address = 0;
  const efi_status status =
      random_physical_alloc(r.size, r.alignment, &address, r.seed, efi_loader_code, r.lowest, r.highest);
  EXPECT_TRUE(firmware.pool.empty()) << "the snapshot is freed";
  if (status == efi_success) {
    EXPECT_EQ(firmware.pages.size(), 1u);
    EXPECT_EQ(firmware.pages.at(address).type, efi_loader_code);
    // The page count is rounded up: the 0x1800-byte request must allocate two pages.
    EXPECT_EQ(firmware.pages.at(address).pages, (r.size + page - 1) / page);
  } else {
    EXPECT_TRUE(firmware.pages.empty());
  }
  return {status, address};
}

TEST(RandomPhysicalAlloc, SlotTables) {
  struct Case {
    const char* name;
    std::vector<region> map;
    request r;
    std::optional<uint64_t> address;  // none: EFI_OUT_OF_RESOURCES
  };
  auto seeded = [](uint32_t seed) {
    request r;
    r.seed = seed;
    return r;
  };
  const std::vector<region> six_at_16 = {{16 * MiB, 6 * MiB}};
  // A region of 202 MiB holds (202 - 4) / 2 + 1 = 100 slots and one of 22 MiB holds 10. Only the
  // 10 reliable ones count, so the highest seed gives slot 9, at 512 + 9 * 2 = 530 MiB.
  const std::vector<region> reliable_and_not = {
      {16 * MiB, 200 * MiB + 2 * MiB},                                            // 100 slots
      {512 * MiB, 20 * MiB + 2 * MiB, efi_memory_wb | efi_memory_more_reliable},  // 10 slots
      {1024 * MiB, 200 * MiB + 2 * MiB},                                          // 100 slots
  };
  request exact;
  exact.size = 4 * MiB;
  // The limit is inclusive, and a 4 MiB slot at 16 MiB occupies memory up to 20 MiB - 1. A limit
  // of 20 MiB - 2 therefore rules it out.
  request short_by_a_byte;
  short_by_a_byte.highest = 20 * MiB - 2;
  // The alignment of 0x800 is raised to a page, the lowest address of 0 becomes that alignment,
  // and the size rounds up to 0x2000. The first slot is thus at 0x1000, although the region begins
  // at 0.
  request low_floor;
  low_floor.lowest = 0;
  low_floor.alignment = 0x800;
  low_floor.size = 0x1800;
  // With two slots, seed 0x80000000 gives (2 * seed) >> 32 = 1, the second slot, and so does
  // 0xffffffff. In the case across two regions, target 2 passes the single slot of the first
  // region and becomes 1 in the second, which is 34 MiB.
  const Case cases[] = {
      {"6 MiB at 16 MiB, seed 0: the first of two slots", six_at_16, seeded(0), 16 * MiB},
      {"6 MiB at 16 MiB, half the seed range: the second slot", six_at_16, seeded(0x80000000), 18 * MiB},
      {"6 MiB at 16 MiB, the highest seed: the second slot", six_at_16, seeded(0xffffffff), 18 * MiB},
      {"exactly the size: one slot", {{16 * MiB, 4 * MiB}}, exact, 16 * MiB},
      {"a page short: no slot", {{16 * MiB, 4 * MiB - page}}, exact, std::nullopt},
      {"ending a byte short of the limit: no slot", {{16 * MiB, 8 * MiB}}, short_by_a_byte, std::nullopt},
      {"more reliable memory only, highest seed: its last slot", reliable_and_not, seeded(0xffffffff), 530 * MiB},
      {"more reliable memory only, seed 0: its first slot", reliable_and_not, seeded(0), 512 * MiB},
      {"seed 0: first slot of the first eligible region in map order",
       {{8 * MiB, 4 * MiB, efi_memory_wb, efi_boot_services_data}, {40 * MiB, 8 * MiB}, {64 * MiB, 64 * MiB}},
       seeded(0),
       40 * MiB},
      {"slots count across regions in map order",
       {{16 * MiB, 4 * MiB}, {32 * MiB, 6 * MiB}},  // slots: 16 | 32, 34
       seeded(0xaaaaaaab),
       34 * MiB},  // (3 * seed) >> 32 = 2
      {"below the lowest address nothing counts", {{8 * MiB, 14 * MiB}}, seeded(0), 16 * MiB},
      {"hot-pluggable memory is never used",
       {{16 * MiB, 64 * MiB, efi_memory_wb | efi_memory_hot_pluggable}},
       seeded(0),
       std::nullopt},
      {"soft-reserved memory is kept out",
       {{16 * MiB, 64 * MiB, efi_memory_wb | efi_memory_specific_purpose}},
       seeded(0),
       std::nullopt},
      {"alignment under a page and lowest 0: page slots from the first page", {{0, 16 * page}}, low_floor, page},
      {"an empty map", {}, seeded(0), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const result r = allocate(c.map, c.r);
    if (c.address) {
      EXPECT_EQ(r.status, efi_success);
      EXPECT_EQ(r.address, *c.address);
    } else {
      EXPECT_EQ(r.status, efi_out_of_resources);
    }
  }
}

// The same region yields no slot in the table above; here only the nosoftreserve option differs.
TEST(RandomPhysicalAlloc, SoftReservedMemoryServesWithNosoftreserve) {
  const result r = allocate({{16 * MiB, 64 * MiB, efi_memory_wb | efi_memory_specific_purpose}}, request{}, true);
  EXPECT_EQ(r.status, efi_success);
  EXPECT_EQ(r.address, 16 * MiB);
}

TEST(RandomPhysicalAlloc, EverySlotIsReachableAndNoneTwice) {
  // 4 slots of 2 MiB: seeds spread over the range reach each in turn.
  std::vector<uint64_t> seen;
  for (uint64_t q = 0; q < 4; ++q) {
    request r;
    r.size = 2 * MiB;
    // The seeds are multiples of 0x40000000, so (4 * seed) >> 32 gives back q exactly.
    r.seed = static_cast<uint32_t>((q << 32) / 4);
    seen.push_back(allocate({{16 * MiB, 8 * MiB}}, r).address);
  }
  EXPECT_EQ(seen, (std::vector<uint64_t>{16 * MiB, 18 * MiB, 20 * MiB, 22 * MiB}));
}

TEST(RandomPhysicalAlloc, FirmwareFailuresAreReturned) {
  reset_stub_and_fake_hardware();
  FakeFirmware firmware;
  stub_firmware.system_table = firmware.system_table();
  // 2048 pages are 8 MiB, enough for slots, so the failures below come from the firmware calls and
  // not from a lack of room.
  firmware.add_region(efi_conventional_memory, 16 * MiB, 2048);
  efi_physical_address address = 0;
  // The slot is found but the firmware refuses its pages. That status is passed on as it is, with
  // no attempt at another slot.
  firmware.fail_call("AllocatePages", 1, efi_not_found);
  EXPECT_EQ(random_physical_alloc(4 * MiB, 2 * MiB, &address, 0, efi_loader_code, 16 * MiB, ~uint64_t{0}),
            efi_not_found);
  firmware.fail_call("AllocatePool", 2, efi_out_of_resources);  // the second call's snapshot
  EXPECT_EQ(random_physical_alloc(4 * MiB, 2 * MiB, &address, 0, efi_loader_code, 16 * MiB, ~uint64_t{0}),
            efi_out_of_resources);
  // Neither failure may write the output address, and the snapshot taken by the first call must
  // have been freed although its allocation failed.
  EXPECT_EQ(address, 0u);
  EXPECT_TRUE(firmware.pool.empty());
  EXPECT_TRUE(firmware.pages.empty());
}

}  // namespace
