#include "boot_heap.h"

#include <gtest/gtest.h>

#include "payload_state.h"

namespace {

uintptr_t offset_of(void* p) { return reinterpret_cast<uintptr_t>(p) - boot_heap.start; }

TEST(BootHeap, AllocationsAreAlignedAndEndBeforeTheHeapsEnd) {
  struct Step {
    long size;
    long expected_offset;  // -1: null
  };
  // Sizes chosen so the position crosses alignment and reaches the end.
  const Step steps[] = {
      {5, 0},                        // at the start
      {1, 8},                        // 5 aligned up to 8
      {0, 16},                       // an empty block still moves to the next 8
      {-1, -1},                      // negative: refused, nothing changes
      {100, 16}, {65536 - 100, -1},  // would reach the end: refused, position stays beyond
      {8, -1},                       // and every later request fails too
  };
  boot_heap_reset();
  long live = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.size);
    void* p = boot_heap_alloc(s.size);
    if (s.expected_offset < 0) {
      EXPECT_EQ(p, nullptr);
    } else {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(offset_of(p), static_cast<uintptr_t>(s.expected_offset));
      ++live;
    }
    EXPECT_EQ(boot_heap.live, live);
  }
}

TEST(BootHeap, ABlockThatExactlyFillsTheHeapIsRefused) {
  boot_heap_reset();
  EXPECT_EQ(boot_heap_alloc(boot_heap_size), nullptr);
  boot_heap_reset();
  void* p = boot_heap_alloc(boot_heap_size - 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(offset_of(p), 0u);
}

TEST(BootHeap, ThePositionReturnsToTheStartWhenTheLastBlockIsFreed) {
  boot_heap_reset();
  void* a = boot_heap_alloc(64);
  void* b = boot_heap_alloc(64);
  boot_heap_free(a);
  EXPECT_EQ(offset_of(boot_heap_alloc(8)), 128u) << "a live block keeps the position";
  boot_heap_free(b);
  boot_heap_free(nullptr);  // the pointer is not examined
  EXPECT_EQ(boot_heap.live, 0);
  EXPECT_EQ(boot_heap.position, boot_heap.start);
  EXPECT_EQ(offset_of(boot_heap_alloc(8)), 0u);
}

TEST(BootHeap, AnExhaustedHeapRecoversWhenEverythingIsFreed) {
  boot_heap_reset();
  void* a = boot_heap_alloc(60000);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(boot_heap_alloc(10000), nullptr);
  EXPECT_EQ(boot_heap_alloc(1), nullptr);
  boot_heap_free(a);
  EXPECT_NE(boot_heap_alloc(10000), nullptr);
}

TEST(BootHeap, SetUpIfUnsetLeavesAHeapInUseAlone) {
  reset_payload_state();
  boot_heap_set_up_if_unset();
  ASSERT_NE(boot_heap.start, 0u);
  EXPECT_EQ(boot_heap.end, boot_heap.start + boot_heap_size);
  void* p = boot_heap_alloc(24);
  boot_heap_state before = boot_heap;
  boot_heap_set_up_if_unset();
  EXPECT_EQ(boot_heap.position, before.position);
  EXPECT_EQ(boot_heap.live, 1);
  boot_heap_free(p);
}

}  // namespace
