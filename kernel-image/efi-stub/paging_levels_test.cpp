// The 5-level set-up and switch on the fake processor and firmware: when
// the trampoline is prepared and what its page holds, which top-level
// table the trampoline is handed in each direction, the descriptor table
// it runs on, and the main road's end when the pages cannot be had.
#include "paging_levels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_firmware.h"
#include "fake_hardware.h"
#include "paging_switch.h"
#include "sev_guest.h"
#include "stub_firmware.h"
#include "stub_options.h"
#include "stub_test_harness.h"

namespace {

// CPUID leaf 0 gives the highest supported leaf in EAX, and leaf 7 gives LA57 in ECX bit 16. With
// la57 true and max_leaf 6 the bit is set in a leaf the processor does not claim to have, so only
// code that checks the range first reads it correctly.
void processor(bool la57, uint32_t max_leaf = 7) {
  fake_cpuid_set(0, 0, {max_leaf, 0, 0, 0});
  fake_cpuid_set(7, 0, {0, 0, la57 ? 1u << 16 : 0u, 0});
}

class PagingLevels : public testing::Test {
 protected:
  // The tests call the paging functions directly, not through the stub's entry, so the fixture
  // itself fills in the stub_firmware fields they rely on.
  void SetUp() override {
    reset_stub_and_fake_hardware();
    stub_firmware.system_table = firmware.system_table();
    low = firmware.add_low_backed_memory(0x200000);
    firmware.install_protocol(&attribute_handle, efi_memory_attribute_protocol_guid, &attributes);
    stub_firmware.memory_attribute = &attributes.protocol;
  }
  // An ASSERT that fails in the encrypted case leaves the test with the mask set; clearing it here
  // keeps it out of later tests.
  void TearDown() override { memory_encryption_mask = 0; }
  FakeFirmware firmware;
  fake_memory_attribute attributes;
  char attribute_handle = 0;
  uint64_t low = 0;
};

// Missing support counts as success, not failure: la57_trampoline stays 0, and the later switch
// takes that as nothing to do, whichever mode no5lvl asks for.
TEST_F(PagingLevels, NoTrampolineWithoutFiveLevelSupport) {
  struct Case {
    bool la57;
    uint32_t max_leaf;
  };
  for (const Case& c : {Case{false, 7}, Case{true, 6}}) {
    SCOPED_TRACE(c.max_leaf);
    processor(c.la57, c.max_leaf);
    EXPECT_EQ(efi_setup_5level_paging(), efi_success);
    EXPECT_EQ(stub_firmware.la57_trampoline, 0u);
    EXPECT_TRUE(firmware.pages.empty());
    for (bool no5lvl : {false, true}) {
      stub_options.no5lvl = no5lvl;
      switch_paging_levels();
    }
    EXPECT_TRUE(fake_cpu().trampoline_calls.empty());
    EXPECT_TRUE(fake_cpu().gdt_loads.empty());
  }
}

TEST_F(PagingLevels, TheTrampolineIsCopiedBelow4GibPatchedPaddedAndProtected) {
  processor(true);
  ASSERT_EQ(efi_setup_5level_paging(), efi_success);
  const uint64_t area = stub_firmware.la57_trampoline;
  ASSERT_NE(area, 0u);
  // LA57 cannot change while long mode is active, so the trampoline drops to 32-bit code and both
  // its pages must be reachable there. The check uses the last byte, so an area ending exactly at
  // 4 GiB passes.
  EXPECT_LT(area + la57_trampoline_area_size - 1, 0x100000000u);
  EXPECT_EQ(area % efi_page_size, 0u);
  ASSERT_EQ(firmware.pages.size(), 1u);
  // The first page holds the code, the second the top-level table that the switch may build.
  EXPECT_EQ(firmware.pages.begin()->second.pages, 2u);
  EXPECT_EQ(firmware.pages.begin()->second.type, efi_loader_data);

  const auto* page = reinterpret_cast<const uint8_t*>(area);
  std::vector<uint8_t> expected(paging_trampoline, paging_trampoline + la57_trampoline_code_size);
  // The far jump's target: the return part's offset plus the copy's address.
  const uint32_t target = paging_trampoline_return_offset + static_cast<uint32_t>(area);
  // The operand at offset 0x60 is an absolute address, so it can be patched only once the copy's
  // place is known.
  std::memcpy(expected.data() + 0x60, &target, 4);
  // The rest of the page is one-byte NOPs.
  expected.resize(efi_page_size, 0x90);
  EXPECT_EQ(std::vector<uint8_t>(page, page + efi_page_size), expected);

  // Read-only is set before execute-never is cleared, so the page is at no time both writable and
  // executable. This also means copying and patching must be finished first. Only one page is
  // covered: the second stays writable for the table.
  ASSERT_EQ(attributes.calls.size(), 2u);
  EXPECT_EQ(attributes.calls[0].kind, 's');
  EXPECT_EQ(attributes.calls[0].base, area);
  EXPECT_EQ(attributes.calls[0].length, efi_page_size);
  EXPECT_EQ(attributes.calls[0].attributes, efi_memory_ro);
  EXPECT_EQ(attributes.calls[1].kind, 'c');
  EXPECT_EQ(attributes.calls[1].attributes, efi_memory_xp);
}

// Protection is best effort: a firmware that refuses it still gets a usable trampoline.
TEST_F(PagingLevels, AProtectionRefusalDoesNotStopTheSetUp) {
  processor(true);
  attributes.set_status = efi_unsupported;
  EXPECT_EQ(efi_setup_5level_paging(), efi_success);
  EXPECT_NE(stub_firmware.la57_trampoline, 0u);
}

// CR3 and table entries keep flags in the low 12 bits of an address, so a table must start on a
// page boundary.
alignas(4096) uint64_t five_level_top[512];
alignas(4096) uint64_t high_four_level_top[512];

TEST_F(PagingLevels, EachDirectionHandsTheTrampolineItsTable) {
  processor(true);
  ASSERT_EQ(efi_setup_5level_paging(), efi_success);
  const uint64_t area = stub_firmware.la57_trampoline;
  const uint64_t page1 = area + efi_page_size;
  // The fake trampoline call reads the code through the facade.
  fake_memory_region(area, efi_page_size);
  std::memcpy(fake_memory(area), reinterpret_cast<const void*>(area), efi_page_size);
  auto* page1_table = reinterpret_cast<uint64_t*>(page1);
  // Distinct entries make a shifted or partial copy visible.
  for (int i = 0; i < 512; ++i) high_four_level_top[i] = 0x1000 * i + 0x63;
  const uint64_t high = reinterpret_cast<uintptr_t>(high_four_level_top);
  ASSERT_GE(high, 0x100000000u) << "the host placed the test's table below 4 GiB";
  const uint64_t encryption_bit = 1ull << 47;

  struct Case {
    const char* name;
    bool level5_now;
    bool no5lvl;
    uint64_t cr3;
    uint64_t top_entry0;  // entry 0 of the current top (5-level only)
    uint64_t encryption;
    bool switches;
    uint64_t new_cr3;       // 0: page 1
    // Zero skips the check of page 1's contents.
    uint64_t page1_entry0;  // expected, when page 1 is built
  };
  // From 4 to 5 levels, CR3 0x7f3018 loses its low flags and 0x7f3000 becomes entry 0 of a new top
  // table, with 0x67 for present, writable, user, accessed and dirty. From 5 to 4, entry 0 names
  // the old 4-level table: 0x9c063 gives 0x9c000, which can be loaded as it is, while one above 4
  // GiB is copied to page 1. high_four_level_top[0] is read here, so the fill loop above must run
  // first.
  const Case cases[] = {
      {"4 to 5", false, false, 0x7f3000 | 0x18, 0, 0, true, 0, 0x7f3000 | 0x67},
      {"4 to 5, encrypted top", false, false, encryption_bit | 0x7f3000, 0, encryption_bit, true, 0, 0x7f3000 | 0x67},
      {"5 to 4, table below 4 GiB", true, true, reinterpret_cast<uintptr_t>(five_level_top), 0x9c000 | 0x63, 0, true,
       0x9c000, 0},
      {"5 to 4, table above 4 GiB", true, true, reinterpret_cast<uintptr_t>(five_level_top), high | 0x63, 0, true, 0,
       high_four_level_top[0]},
      {"already 5", true, false, 0x7f3000, 0, 0, false, 0, 0},
      {"already 4", false, true, 0x7f3000, 0, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_processor& cpu = fake_cpu();
    cpu.trampoline_calls.clear();
    cpu.gdt_loads.clear();
    cpu.cr4 = cr4_pae | (c.level5_now ? cr4_la57 : 0);
    cpu.cr3 = c.cr3;
    // Bit 9, 0x200, is the interrupt flag; the switch has to clear it.
    cpu.flags = 0x202;  // interrupts on
    five_level_top[0] = c.top_entry0;
    memory_encryption_mask = c.encryption;
    stub_options.no5lvl = c.no5lvl;
    // Filling the page with junk proves that the switch clears or overwrites each entry instead of
    // relying on a fresh page.
    std::memset(page1_table, 0xcc, efi_page_size);
    switch_paging_levels();
    if (!c.switches) {
      EXPECT_TRUE(cpu.trampoline_calls.empty());
      EXPECT_TRUE(cpu.gdt_loads.empty());
      continue;
    }
    ASSERT_EQ(cpu.trampoline_calls.size(), 1u);
    EXPECT_EQ(cpu.trampoline_calls[0].code, area);
    EXPECT_EQ(cpu.trampoline_calls[0].new_cr3, c.new_cr3 ? c.new_cr3 : page1);
    EXPECT_EQ(cpu.trampoline_calls[0].code_bytes[0x66], 0x90);
    EXPECT_EQ(cpu.flags & 0x200, 0u) << "interrupts stay on across the switch";
    ASSERT_EQ(cpu.gdt_loads.size(), 1u);
    // A limit is the size less one: three 8-byte descriptors give 24 - 1 = 0x17.
    EXPECT_EQ(cpu.gdt_loads[0].limit, 0x17);
    const auto* gdt = reinterpret_cast<const uint64_t*>(cpu.gdt_loads[0].base);
    // The null entry comes first, then 32-bit code at selector 0x08 and 64-bit code at 0x10; they
    // differ in the D and L bits, 0xc against 0xa in the flags nibble.
    EXPECT_EQ(std::vector<uint64_t>(gdt, gdt + 3), (std::vector<uint64_t>{0, 0x00cf9b000000ffff, 0x00af9b000000ffff}));
    EXPECT_EQ((cpu.cr4 & cr4_la57) != 0, !c.level5_now);
    if (c.page1_entry0 && !c.level5_now) {
      EXPECT_EQ(page1_table[0], c.page1_entry0);
      for (int i = 1; i < 512; ++i) ASSERT_EQ(page1_table[i], 0u) << i;
    } else if (c.page1_entry0) {
      EXPECT_EQ(std::vector<uint64_t>(page1_table, page1_table + 512),
                std::vector<uint64_t>(high_four_level_top, high_four_level_top + 512));
    }
  }
}

TEST(PagingLevelsRoad, APageShortageEndsTheBootWithNothingLeft) {
  reset_stub_and_fake_hardware();
  const stub_test_kernel& kernel = load_test_kernel();
  FakeFirmware firmware;
  firmware.add_backed_memory(4 * kernel.allocation);
  fake_uart_attach(0x3f8);
  processor(true);
  guarded_bytes options(utf16_bytes(u"console=ttyS0"));
  firmware.set_load_options(options.data(), options.size());
  // The record's page is the first allocation, the trampoline's the second.
  firmware.fail_call("AllocatePages", 2, efi_out_of_resources);
  const stub_outcome outcome = run_efi_stub_entry(firmware, nullptr);
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, efi_out_of_resources);
  EXPECT_EQ(firmware.console_text(),
            "EFI stub: ERROR: efi_setup_5level_paging() failed!\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n");
  // The first allocation succeeded, so an empty list shows that the error path released it.
  EXPECT_TRUE(firmware.live_allocations().empty());
  EXPECT_TRUE(firmware.ledger_errors.empty());
}

}  // namespace
