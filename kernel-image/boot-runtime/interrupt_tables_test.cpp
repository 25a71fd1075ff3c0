/*
 * Checks the gates each loading stage leaves in boot_interrupt_table and the table register the
 * fake processor received, then sends NMIs through the real entry stub. Tests start from reset
 * hardware and runtime state, because the table and the NMI counter are globals that would carry
 * over.
 */
#include "interrupt_tables.h"

#include <gtest/gtest.h>
#include <string.h>

#include "boot_runtime_state.h"
#include "exception_entry_harness.h"
#include "fake_hardware.h"
#include "sev_guest.h"

namespace {

// Joins the three address fields again, the inverse of how the gate is filled.
uint64_t gate_handler(const interrupt_gate& g) {
  return g.offset_low | uint64_t{g.offset_middle} << 16 | uint64_t{g.offset_high} << 32;
}

uint64_t addr(void (*f)()) { return reinterpret_cast<uintptr_t>(f); }

class InterruptTables : public testing::Test {
 protected:
  void SetUp() override {
    fake_hardware_reset();
    reset_boot_runtime_state();
  }

  void expect_gate(unsigned vector, uint64_t handler) {
    SCOPED_TRACE(vector);
    const interrupt_gate& g = boot_interrupt_table[vector];
    EXPECT_EQ(gate_handler(g), handler);
    // Literal values, so a changed constant in the header fails here.
    EXPECT_EQ(g.selector, 0x10);
    EXPECT_EQ(g.ist, 0);
    EXPECT_EQ(g.type, 0x8f);
    EXPECT_EQ(g.reserved, 0u);
  }
  void expect_loaded() {
    EXPECT_EQ(fake_cpu().idt.limit, 0x1ff);
    EXPECT_EQ(fake_cpu().idt.base, reinterpret_cast<uintptr_t>(boot_interrupt_table));
  }
  // Compares all 16 bytes, so a gate with handler 0 but a selector or type set does not count as
  // empty.
  bool gate_empty(unsigned vector) {
    static const interrupt_gate zero{};
    return memcmp(&boot_interrupt_table[vector], &zero, sizeof zero) == 0;
  }
};

TEST_F(InterruptTables, EarlyTableHasOnlyTheVcGate) {
  load_early_vc_idt();
  expect_loaded();
  expect_gate(29, addr(vc_entry_early));
  for (unsigned v = 0; v < 32; ++v) {
    if (v != 29) {
      EXPECT_TRUE(gate_empty(v)) << v;
    }
  }
}

// After the move: page fault and NMI always; #VC only under SEV-ES,
// otherwise its gate is rewritten with handler address 0 (no stale early
// gate survives).
TEST_F(InterruptTables, BootTableGates) {
  struct {
    uint64_t status;
    uint64_t vc_handler;
  } cases[] = {
      {0, 0},
      {sev_status_enabled, 0},
      {sev_status_enabled | sev_status_es, addr(vc_entry)},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.status);
    // Resets once more for each case, so that no gate or status comes from the previous one.
    SetUp();
    memory_encryption_status = c.status;
    // Fills gate 29 first, so that the second stage has an early handler to replace.
    load_early_vc_idt();
    load_boot_idt();
    expect_loaded();
    expect_gate(14, addr(page_fault_entry));
    expect_gate(2, addr(nmi_entry));
    expect_gate(29, c.vc_handler);
    for (unsigned v = 0; v < 32; ++v) {
      if (v != 2 && v != 14 && v != 29) {
        EXPECT_TRUE(gate_empty(v)) << v;
      }
    }
  }
}

TEST_F(InterruptTables, TeardownLoadsAnEmptyTable) {
  load_boot_idt();
  teardown_boot_idt();
  EXPECT_EQ(fake_cpu().idt.limit, 0);
  EXPECT_EQ(fake_cpu().idt.base, 0u);
}

// NMIs through the real entry stub: counted, and the interrupted code's
// registers all come back.
TEST_F(InterruptTables, NmiEntryCountsAndKeepsTheRegisters) {
  // The counter starts at 0 after the reset, so the nth entry must leave it at n.
  for (uint32_t n = 1; n <= 3; ++n) {
    uint64_t after[15] = {};
    enter_exception_entry(nmi_entry, 0, 0, 0, after);
    EXPECT_EQ(early_nmi_count, n);
    for (unsigned i = 0; i < 15; ++i) EXPECT_EQ(after[i], exception_harness_pattern(i)) << "register " << i;
  }
}

}  // namespace
