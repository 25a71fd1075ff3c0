/*
 * Checks the trampoline blob's bytes, the choice of its place in low memory and the whole mode
 * switch against a faked machine. The bound and placement tests run tables of cases through
 * trampoline_upper_bound and place_trampoline. The PagingSwitch tests set up CR3, CR4, CPUID, the
 * BIOS data area and low memory, call switch_paging_mode, then read back the recorded trampoline
 * calls, the page tables and paging_mode. The fake machine and the boot-runtime variables are
 * global, so tests that use them reset them before their own set-up.
 */
#include "paging_switch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "boot_record.h"
#include "boot_runtime_state.h"
#include "command_line_fixture.h"
#include "fake_hardware.h"
#include "paging_mode.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t low_memory = 0x1000;  // modelled low memory: [0x1000, 0xa0000)
constexpr uint8_t low_fill = 0xa5;

uint64_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Fills the two BIOS data area words the bound is computed from: the segment at 0x40e and the size
// in KiB at 0x413. The region at 0x400 must exist already. The second word has an odd address,
// hence memcpy.
void set_bios_data(uint16_t ebda_segment, uint16_t low_kib) {
  uint8_t* bda = fake_memory(0x400);
  memcpy(bda + 0x0e, &ebda_segment, 2);
  memcpy(bda + 0x13, &low_kib, 2);
}

uint32_t read32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

uint16_t read16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

TEST(PagingTrampoline, FixedLayout) {
  const uint8_t* t = paging_trampoline;
  EXPECT_EQ(read16(t + 0x66), 0x60) << "offset of the target field";
  EXPECT_EQ(t[0x5f], 0xea) << "far jump";
  EXPECT_EQ(read32(t + 0x60), 0x1du) << "unpatched target: the 64-bit return part";
  EXPECT_EQ(read16(t + 0x64), 0x10) << "64-bit code selector";
  EXPECT_EQ(t[0x1d], 0x48) << "the return part starts with a 64-bit instruction";
  EXPECT_EQ(t[0x2f], 0x0f) << "the 32-bit part starts (mov %cr0, %eax)";
  // The u16 at 0x66 ends at 0x67, so everything from 0x68 to 0x9f is padding.
  for (uint32_t i = 0x68; i < paging_trampoline_size; ++i) EXPECT_EQ(t[i], 0) << i;
}

// The segment counts 16-byte units and low_kib counts KiB, while bound is the expected address in
// bytes, rounded down to a page.
struct bound_case {
  const char* name;
  uint32_t efi_signature;
  uint16_t ebda_segment;
  uint16_t low_kib;
  uint64_t bound;
};

// Segment 0x9e81 is address 0x9e810, which rounds down to 0x9e000; 601 KiB is 0x96400, which
// rounds down to 0x96000. A segment of 0x2000 is exactly 128 KiB and is ignored, so the low-memory
// size decides.
TEST(TrampolineBound, FromEfiOrTheBiosDataArea) {
  const bound_case cases[] = {
      {"EFI 64", efi_loader_signature_64, 0x9000, 400, 0x9f000},
      {"EFI 32", efi_loader_signature_32, 0x9000, 400, 0x9f000},
      {"EBDA below the end of low memory", 0, 0x9000, 639, 0x90000},
      {"EBDA not page aligned", 0, 0x9e81, 639, 0x9e000},
      {"EBDA at the end of low memory", 0, 0x9fc0, 639, 0x9f000},
      {"EBDA above low memory", 0, 0x9fc0, 600, 600 * KiB},
      {"EBDA at or below 128 KiB", 0, 0x2000, 512, 512 * KiB},
      {"low-memory size 0", 0, 0, 0, 0x9f000},
      {"low-memory size below 128 KiB", 0, 0, 100, 0x9f000},
      {"low-memory size above 0x9f000", 0, 0, 700, 0x9f000},
      {"low-memory size not page aligned", 0, 0, 601, 0x96000},
  };
  for (const bound_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_hardware_reset();
    fake_memory_region(0x400, 0x100);
    set_bios_data(c.ebda_segment, c.low_kib);
    boot_parameter_record record{};
    record.efi_info.efi_loader_signature = c.efi_signature;
    EXPECT_EQ(trampoline_upper_bound(&record), c.bound);
  }
}

// Entries are written as address, size, type; type 1 is usable memory.
struct placement_case {
  const char* name;
  std::vector<e820_entry> entries;
  uint64_t place;
};

// An entry's end is cut to the bound and rounded down to a page, then 8 KiB is taken off; the
// result must not lie below the entry's start. For the entry at 0x8800 of size 0x2800 the end is
// 0xb000 and the place 0x9000. For 0x8000 with size 0x1800 the end rounds to 0x9000, and 0x7000 is
// below the start, so there is no room.
TEST(TrampolinePlacement, HighestRoomBelowTheBound) {
  constexpr uint64_t bound = 0x9f000;
  const placement_case cases[] = {
      {"usual PC map",
       {{0, 0x9fc00, 1}, {0x9fc00, 0x400, 2}, {0xf0000, 0x10000, 2}, {0x100000, 0x7ff00000, 1}},
       0x9d000},
      {"no entries", {}, bound - 0x2000},
      {"reserved entries do not count", {{0, 0x9fc00, 2}}, bound - 0x2000},
      {"searched from the last entry", {{0x1000, 0x2f000, 1}, {0x50000, 0x10000, 1}, {0x70000, 0x800, 2}}, 0x5e000},
      {"small low entry has no room (no wrap-around)", {{0, 0x1000, 1}}, bound - 0x2000},
      {"less than 8 KiB after aligning", {{0x8000, 0x1800, 1}}, bound - 0x2000},
      {"exactly 8 KiB", {{0x8000, 0x2000, 1}}, 0x8000},
      {"unaligned start with room", {{0x8800, 0x2800, 1}}, 0x9000},
      {"unaligned start, aligned end below it", {{0x8800, 0x700, 1}}, bound - 0x2000},
      {"an entry reaching past the bound stops there", {{0x10000, 0x100000, 1}}, bound - 0x2000},
      {"size that wraps around", {{0x10000, ~uint64_t{0}, 1}}, bound - 0x2000},
      {"small entry skipped, an earlier one used", {{0x20000, 0x10000, 1}, {0x80000, 0x1000, 1}}, 0x2e000},
  };
  for (const placement_case& c : cases) {
    SCOPED_TRACE(c.name);
    boot_parameter_record record{};
    record.e820_entries = static_cast<uint8_t>(c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i) record.e820_table[i] = c.entries[i];
    EXPECT_EQ(place_trampoline(&record, bound), c.place);
  }
}

// The record holds 128 entries: a larger count reads no further (here a
// usable-looking entry just past the table would otherwise be taken).
TEST(TrampolinePlacement, AtMost128Entries) {
  // Twice a record's size, so that the entry planted past the table still lies in memory the test
  // owns.
  std::vector<uint8_t> memory(2 * sizeof(boot_parameter_record), 0);
  auto* record = reinterpret_cast<boot_parameter_record*>(memory.data());
  record->e820_entries = 200;
  record->e820_table[127] = {0x20000, 0x20000, 1};
  e820_entry beyond{0x60000, 0x20000, 1};
  memcpy(reinterpret_cast<uint8_t*>(record->e820_table) + 150 * sizeof(e820_entry), &beyond, sizeof beyond);
  // Entry 127 ends at 0x40000, which gives 0x3e000; taking the planted entry would give 0x7e000.
  EXPECT_EQ(place_trampoline(record, 0x9f000), 0x3e000u);
}

// Gives each test a processor with LA57, a BIOS data area that yields the bound 0x9f000, patterned
// low memory and three zeroed pages for the loader's tables. The tests choose CR4, and CR3 where
// it matters, themselves.
class PagingSwitch : public testing::Test {
 protected:
  void SetUp() override {
    tables = static_cast<uint64_t*>(aligned_alloc(4096, 3 * 4096));
    reset();
  }
  // Separate from SetUp so that a test looping over cases can start each one afresh; it reuses the
  // allocated tables rather than allocating again.
  void reset() {
    fake_hardware_reset();
    reset_boot_runtime_state();
    fake_memory_region(0x400, 0x100);
    set_bios_data(0x9fc0, 639);
    fake_memory_region(low_memory, 0xa0000 - low_memory, low_fill);
    // EAX of leaf 0 is the highest basic leaf. It must be at least 7 for the LA57 bit in leaf 7 to
    // count.
    fake_cpuid_set(0, 0, {0xd, 0, 0, 0});
    fake_cpuid_set(7, 0, {0, 0, 1u << 16, 0});  // LA57
    memset(tables, 0, 3 * 4096);
    memset(new_top, 0, sizeof new_top);
  }
  void TearDown() override { free(tables); }

  // The first entry offers room up to the bound; the second starts at 1 MiB and so never can hold
  // the area.
  void usual_map(boot_parameter_record& record) {
    record.e820_entries = 2;
    record.e820_table[0] = {0, 0x9fc00, 1};
    record.e820_table[1] = {0x100000, 0x3ff00000, 1};
  }

  // After a switch this shows that the 8 KiB borrowed for the table and the code got its old
  // contents back; without a switch, that nothing was left written there.
  bool low_memory_untouched() const {
    const uint8_t* m = fake_memory(low_memory);
    for (uint64_t i = 0; i < 0xa0000 - low_memory; ++i)
      if (m[i] != low_fill) return false;
    return true;
  }

  uint64_t* page(int i) const { return tables + i * 512; }
  uint64_t* tables = nullptr;
  // Page-aligned because its address is loaded into CR3 as a top-level table.
  alignas(4096) uint64_t new_top[512] = {};
};

// Each case pairs the loader's CR4.LA57 with the mode the processor and command line call for, so
// neither a trampoline call nor a CR3 write may happen. The mode variables and the active record
// must be set all the same.
TEST_F(PagingSwitch, NothingToDoWhenTheModeMatches) {
  struct {
    const char* name;
    const char* command_line;
    bool cr4_la57;
    bool processor_la57;
    uint32_t max_leaf;
    paging_mode_variables mode;
  } cases[] = {
      {"5-level loader, 5-level processor", "quiet", true, true, 0xd, paging_mode_5_level},
      {"4-level loader, no LA57", "quiet", false, false, 0xd, paging_mode_4_level},
      {"4-level loader, no5lvl", "quiet no5lvl", false, true, 0xd, paging_mode_4_level},
      {"4-level loader, no command line", nullptr, false, true, 0xd, paging_mode_4_level},
      {"4-level loader, leaf 7 not offered", "quiet", false, true, 6, paging_mode_4_level},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    command_line_fixture line(c.command_line);
    usual_map(line.record);
    fake_cpu().cr4 = cr4_pae | (c.cr4_la57 ? cr4_la57 : 0);
    fake_cpu().cr3 = addr(page(0));
    // These replace the CPUID defaults from reset(), so they have to follow it.
    fake_cpuid_set(0, 0, {c.max_leaf, 0, 0, 0});
    fake_cpuid_set(7, 0, {0, 0, c.processor_la57 ? 1u << 16 : 0, 0});
    switch_paging_mode(&line.record, new_top);
    EXPECT_TRUE(fake_cpu().trampoline_calls.empty());
    EXPECT_TRUE(fake_cpu().cr3_writes.empty());
    EXPECT_TRUE(low_memory_untouched());
    EXPECT_EQ(paging_mode.level5, c.mode.level5);
    EXPECT_EQ(paging_mode.top_level_shift, c.mode.top_level_shift);
    EXPECT_EQ(paging_mode.pml4_entries, c.mode.pml4_entries);
    EXPECT_EQ(active_boot_record, &line.record);
  }
}

// 4-level to 5-level: the current PML4 becomes the first entry of a new
// top table; the trampoline runs from the highest free 8 KiB below the
// bound, its far jump patched for its place; the borrowed memory gets its
// contents back.
TEST_F(PagingSwitch, UpToFiveLevels) {
  command_line_fixture line("console=ttyS0 quiet");
  usual_map(line.record);
  fake_cpu().cr4 = cr4_pae;
  fake_cpu().cr3 = addr(page(0));

  switch_paging_mode(&line.record, new_top);

  // Both BIOS values give 0x9fc00, so the bound is 0x9f000; the first map entry reaches past it,
  // and 0x9f000 - 0x2000 is 0x9d000.
  EXPECT_EQ(trampoline_address, 0x9d000u);
  ASSERT_EQ(fake_cpu().trampoline_calls.size(), 1u);
  const auto& call = fake_cpu().trampoline_calls[0];
  EXPECT_EQ(call.code, 0x9e000u);
  // The 32-bit part loads CR3 from edi, so the table used during the switch must lie below 4 GiB;
  // it is the area's first page, with the code in the second.
  EXPECT_EQ(call.new_cr3, 0x9d000u);
  std::vector<uint8_t> expected(paging_trampoline, paging_trampoline + paging_trampoline_size);
  // The far jump must land on the copy's return part, at 0x9e01d; no other byte of the copy may
  // differ from the blob.
  const uint32_t target = 0x1d + 0x9e000;
  memcpy(&expected[0x60], &target, 4);
  EXPECT_EQ(call.code_bytes, expected);

  // 0x67 sets the present, writable, user, accessed and dirty bits.
  EXPECT_EQ(new_top[0], addr(page(0)) | 0x67);
  for (int i = 1; i < 512; ++i) EXPECT_EQ(new_top[i], 0u) << i;
  // CR3 has to leave the trampoline's table before that memory gets its old contents back.
  EXPECT_EQ(fake_cpu().cr3, addr(new_top));
  EXPECT_TRUE(fake_cpu().cr4 & cr4_la57);
  EXPECT_TRUE(low_memory_untouched());
  EXPECT_EQ(paging_mode.level5, 1u);
  EXPECT_EQ(paging_mode.top_level_shift, 48u);
  EXPECT_EQ(paging_mode.pml4_entries, 512u);
}

// "no5lvl" on a processor already in 5-level paging: the PML4 under the
// first PML5 entry becomes the top table.
TEST_F(PagingSwitch, DownToFourLevels) {
  command_line_fixture line("no5lvl");
  usual_map(line.record);
  uint64_t *pml5 = page(0), *pml4 = page(1);
  pml5[0] = addr(pml4) | 0x67;
  // Every entry differs (entry 3 is 0x3023), so a partial or shifted copy fails the comparison
  // below.
  for (int i = 0; i < 512; ++i) pml4[i] = 0x1000u * i + 0x23;
  fake_cpu().cr4 = cr4_pae | cr4_la57;
  fake_cpu().cr3 = addr(pml5);

  switch_paging_mode(&line.record, new_top);

  ASSERT_EQ(fake_cpu().trampoline_calls.size(), 1u);
  // The PML4 is copied into the image's page, and CR3 points at the copy rather than at the
  // loader's table.
  EXPECT_EQ(memcmp(new_top, pml4, 4096), 0);
  EXPECT_EQ(fake_cpu().cr3, addr(new_top));
  EXPECT_FALSE(fake_cpu().cr4 & cr4_la57);
  EXPECT_TRUE(low_memory_untouched());
  EXPECT_EQ(paging_mode.level5, 0u);
  EXPECT_EQ(paging_mode.top_level_shift, 39u);
  EXPECT_EQ(paging_mode.pml4_entries, 1u);
}

TEST_F(PagingSwitch, UnderEfiTheBoundIgnoresTheBiosDataArea) {
  command_line_fixture line("quiet");
  line.record.efi_info.efi_loader_signature = efi_loader_signature_64;
  // This segment would put the bound at 0x50000 and the area no higher than 0x4e000; under EFI the
  // bound stays 0x9f000.
  set_bios_data(0x5000, 639);
  fake_cpu().cr4 = cr4_pae;
  fake_cpu().cr3 = addr(page(0));
  switch_paging_mode(&line.record, new_top);
  EXPECT_EQ(trampoline_address, 0x9f000u - 0x2000);
}

// A record from a loader that leaves stale fields is cleaned first. (No
// command line here: the cleaning drops the high half of its address,
// which a host test's text needs.)
TEST_F(PagingSwitch, CleansTheRecordAndMakesItActive) {
  command_line_fixture line(nullptr);
  line.record.sentinel = 1;
  line.record.acpi_rsdp_addr = 0xdead;
  line.record.e820_entries = 1;
  fake_cpu().cr4 = cr4_pae;
  switch_paging_mode(&line.record, new_top);
  EXPECT_EQ(line.record.sentinel, 0);
  EXPECT_EQ(line.record.acpi_rsdp_addr, 0u);
  // The cleaning clears the stale ACPI address but keeps the memory map's count, which the
  // placement search relies on.
  EXPECT_EQ(line.record.e820_entries, 1);
  EXPECT_EQ(active_boot_record, &line.record);
}

}  // namespace
