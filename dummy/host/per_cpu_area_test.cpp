/*
 * Checks the per-CPU allocator through its public functions and the accessors of per_cpu.h: number
 * of copies, zeroing, reuse, merging, refusals and the choice of the current CPU's copy. The tests
 * share one process-wide area, so each frees what it allocates.
 */
#include "per_cpu_area.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "cpu_affinity.h"

namespace host {
namespace {

TEST(PerCpuArea, HasACopyForEveryCpuThisProcessCanRunOn) {
  std::vector<int> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  // Copies are indexed by CPU number, so the count must exceed the highest number, not the number
  // of CPUs: with CPUs 0 and 2 allowed it has to be at least 3. The last list entry is taken as
  // the highest.
  EXPECT_GT(possible_cpus(), static_cast<unsigned int>(cpus.back()));
}

TEST(PerCpuArea, HandsOutZeroedObjectsAndTakesThemBack) {
  struct Pair {
    uint64_t a, b;
  };
  auto* first = static_cast<Pair*>(alloc_percpu(sizeof(Pair), alignof(Pair)));
  auto* second = static_cast<Pair*>(alloc_percpu(sizeof(Pair), 64));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(second) % 64, 0u);
  for (unsigned int cpu = 0; cpu < possible_cpus(); ++cpu) {
    EXPECT_EQ(per_cpu_ptr(first, cpu)->a, 0u);
    // Leaves nonzero values behind, so that the next allocation of this range shows whether it was
    // cleared.
    per_cpu_ptr(first, cpu)->a = per_cpu_ptr(first, cpu)->b = cpu + 1;
    per_cpu_ptr(second, cpu)->a = 7;
  }
  free_percpu(first);
  auto* again = static_cast<Pair*>(alloc_percpu(sizeof(Pair), alignof(Pair)));
  ASSERT_NE(again, nullptr);
  for (unsigned int cpu = 0; cpu < possible_cpus(); ++cpu) {
    EXPECT_EQ(per_cpu_ptr(again, cpu)->a, 0u) << cpu;
    // Clearing the new object must not spill into its live neighbour.
    EXPECT_EQ(per_cpu_ptr(second, cpu)->a, 7u) << cpu;
  }
  free_percpu(second);
  free_percpu(again);
  // Everything freed merges back into one unit-sized range.
  void* whole = alloc_percpu(this_cpu_off.unit_size, 8);
  EXPECT_NE(whole, nullptr);
  EXPECT_EQ(alloc_percpu(8, 8), nullptr) << "the area is full";
  free_percpu(whole);
}

TEST(PerCpuArea, RefusesInvalidRequests) {
  EXPECT_EQ(alloc_percpu(0, 8), nullptr);
  EXPECT_EQ(alloc_percpu(16, 3), nullptr);
  EXPECT_EQ(alloc_percpu(16, 0), nullptr);
  // The refused calls above have already run area(), so unit_size is set here.
  EXPECT_EQ(alloc_percpu(this_cpu_off.unit_size + 1, 8), nullptr);
}

TEST(PerCpuArea, ThisCpuPointsAtTheCopyOfTheCpuTheThreadRunsOn) {
  if (!per_cpu_tracks_processor()) GTEST_SKIP() << "the operating system keeps no CPU number for threads here";
  auto* counter = static_cast<uint64_t*>(alloc_percpu(sizeof(uint64_t), 8));
  ASSERT_NE(counter, nullptr);
  std::vector<int> cpus = allowed_cpus();
  if (cpus.size() > 4) cpus.resize(4);
  for (int cpu : cpus) {
    // Joined before the next one starts, so the threads run one after another. Adding cpu + 1
    // makes even CPU 0's copy differ from its initial zero and exposes an addition that landed in
    // another CPU's copy.
    std::thread([&, cpu] {
      ASSERT_TRUE(pin_to_cpu(cpu));
      EXPECT_EQ(raw_smp_processor_id(), static_cast<unsigned int>(cpu));
      __atomic_fetch_add(this_cpu_ptr(counter), cpu + 1, __ATOMIC_RELAXED);
    }).join();
  }
  for (int cpu : cpus) EXPECT_EQ(*per_cpu_ptr(counter, cpu), static_cast<uint64_t>(cpu + 1));
  free_percpu(counter);
}

}  // namespace
}  // namespace host
