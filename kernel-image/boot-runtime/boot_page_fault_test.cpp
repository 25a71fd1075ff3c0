#include "boot_page_fault.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "boot_runtime_state.h"
#include "exception_entry_harness.h"
#include "fake_hardware.h"
#include "identity_map.h"
#include "image_layout.h"
#include "interrupt_tables.h"
#include "page_walk_fixture.h"
#include "paging_mode.h"

namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t GiB = uint64_t{1} << 30;

uint64_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

std::string hex16(uint64_t v) {
  char text[17];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

// The whole report, framed as the halt frames it.
std::string report(const char* reason, uint64_t error_code, uint64_t region, uint64_t rip_offset) {
  return std::string("^") + reason + "\nError Code: " + hex16(error_code) + "\nCR2: 0x" + hex16(region) +
         "\nRIP relative to _head: 0x" + hex16(rip_offset) + "\n\n\nStopping\\.\n\n\n -- System halted$";
}

class BootPageFault : public testing::Test {
 protected:
  void SetUp() override {
    fake_hardware_reset();
    reset_boot_runtime_state();
    pool = static_cast<uint8_t*>(aligned_alloc(page_size_4k, 32 * page_size_4k));
    top = static_cast<uint64_t*>(aligned_alloc(page_size_4k, page_size_4k));
    memset(pool, 0, 32 * page_size_4k);
    memset(top, 0, page_size_4k);
    identity_map_pool = {addr(pool), 32 * page_size_4k, 0};
    identity_map.alloc_pgt_page = page_pool_alloc;
    identity_map.context = &identity_map_pool;
    identity_map.page_flag = identity_leaf_flags;
    identity_map.kernpg_flag = identity_table_flags;
    top_level_table = top;
    fake_cpu().cr3 = addr(top);
  }
  void TearDown() override {
    free(pool);
    free(top);
  }

  void clear_tables() {
    memset(pool, 0, 32 * page_size_4k);
    memset(top, 0, page_size_4k);
    identity_map_pool.used = 0;
  }

  bool mapped(const uint64_t* table, uint64_t a) const { return page_walk(table, a, paging_mode.level5).present; }

  exception_register_frame frame_at(uint64_t rip) const {
    exception_register_frame f{};
    f.rip = rip;
    return f;
  }

  uint8_t* pool = nullptr;
  uint64_t* top = nullptr;
};

// A not-present fault in kernel mode (read, write or instruction fetch)
// maps exactly the 2 MiB region around CR2 and returns.
TEST_F(BootPageFault, NotPresentFaultMapsExactlyThatRegion) {
  const uint64_t error_codes[] = {0x0, 0x2, 0x10, 0x12};
  for (bool five : {false, true}) {
    for (uint64_t error_code : error_codes) {
      SCOPED_TRACE(testing::Message() << (five ? "5-level" : "4-level") << " error code " << error_code);
      clear_tables();
      paging_mode = five ? paging_mode_5_level : paging_mode_4_level;
      fake_cpu().cr2 = 3 * GiB + 0x1234;  // say, the firmware's memory map
      exception_register_frame frame = frame_at(addr(_head) + 0x100);
      handle_boot_page_fault(&frame, error_code);
      const page_walk_result r = page_walk(top, 3 * GiB + 0x1234, five);
      ASSERT_TRUE(r.present);
      EXPECT_EQ(r.physical, 3 * GiB + 0x1234);
      EXPECT_EQ(r.page_size, 2 * MiB);
      EXPECT_FALSE(mapped(top, 3 * GiB - 1));
      EXPECT_FALSE(mapped(top, 3 * GiB + 2 * MiB));
    }
  }
}

// Protection violations, user-mode and reserved-bit faults stop with the
// report; CR2 is shown aligned down to 2 MiB.
TEST_F(BootPageFault, UnexpectedFaultsStopWithTheReport) {
  const uint64_t error_codes[] = {0x1, 0x3, 0x4, 0x8, 0x9, 0x13};
  for (uint64_t error_code : error_codes) {
    SCOPED_TRACE(error_code);
    fake_cpu().cr2 = 3 * GiB + 0x345678;
    exception_register_frame frame = frame_at(addr(_head) + 0xabcdef);
    // Nothing was mapped for the fault: checked in the child, which alone
    // ran the handler, as it halts.
    fake_set_halt_check([this] { return !mapped(top, 3 * GiB + 0x345678); });
    EXPECT_EXIT(handle_boot_page_fault(&frame, error_code), testing::ExitedWithCode(fake_halt_exit_status),
                report("Unexpected page-fault:", error_code, 3 * GiB + 2 * MiB, 0xabcdef));
  }
}

// A fault in the topmost 2 MiB cannot be mapped as [region, region +
// 2 MiB): it is reported instead of being retried for ever.
TEST_F(BootPageFault, FaultInTheTopmostRegionIsReported) {
  fake_cpu().cr2 = 0xffffffffffffff00;
  exception_register_frame frame = frame_at(addr(_head) + 0x40);
  EXPECT_EXIT(handle_boot_page_fault(&frame, 0), testing::ExitedWithCode(fake_halt_exit_status),
              report("Unexpected page-fault:", 0, 0xffffffffffe00000, 0x40));
}

// While the initial map builds its fresh table the loader's is still
// loaded: a fault then maps into both, so the retried access succeeds.
TEST_F(BootPageFault, MapsIntoTheLoadedTableWhileAnotherIsBeingBuilt) {
  uint64_t* loader = static_cast<uint64_t*>(aligned_alloc(page_size_4k, page_size_4k));
  memset(loader, 0, page_size_4k);
  fake_cpu().cr3 = addr(loader) | 0x18;  // cache-control bits in CR3 are not part of the address
  fake_cpu().cr2 = 5 * GiB + 7;
  exception_register_frame frame = frame_at(addr(_head));
  handle_boot_page_fault(&frame, 0);
  EXPECT_TRUE(mapped(top, 5 * GiB));
  EXPECT_TRUE(mapped(loader, 5 * GiB));
  EXPECT_FALSE(mapped(loader, 5 * GiB + 2 * MiB));
  free(loader);
}

TEST_F(BootPageFault, ExhaustedPoolHalts) {
  identity_map_pool.size = page_size_4k;
  fake_cpu().cr2 = 9 * GiB;
  exception_register_frame frame = frame_at(addr(_head));
  EXPECT_EXIT(handle_boot_page_fault(&frame, 0), testing::ExitedWithCode(fake_halt_exit_status),
              "^\n\nError: kernel_ident_mapping_init\\(\\) failed\n\n\n -- System halted$");
}

// Through the entry stub: the fault is handled, every register comes back
// as it was, and the instruction is "retried" (the stub returns).
TEST_F(BootPageFault, EntryStubHandlesTheFaultAndKeepsTheRegisters) {
  fake_cpu().cr2 = 6 * GiB + 0x10;
  uint64_t after[15] = {};
  enter_exception_entry(page_fault_entry, 0x2, 1, 0, after);
  for (unsigned i = 0; i < 15; ++i) EXPECT_EQ(after[i], exception_harness_pattern(i)) << "register " << i;
  EXPECT_TRUE(mapped(top, 6 * GiB));
}

// The stub hands the processor's error code and the faulting rip (from
// the frame) to the handler.
TEST_F(BootPageFault, EntryStubPassesErrorCodeAndInstructionAddress) {
  fake_cpu().cr2 = 6 * GiB + 0x10;
  uint64_t after[15];
  EXPECT_EXIT(enter_exception_entry(page_fault_entry, 0x1, 1, addr(_head) + 0x4321, after),
              testing::ExitedWithCode(fake_halt_exit_status), report("Unexpected page-fault:", 1, 6 * GiB, 0x4321));
}

}  // namespace
