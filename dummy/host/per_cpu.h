#pragma once
// Per-CPU data. A per-CPU object has one copy per possible CPU; the copy of
// CPU n lies n * unit_size bytes after the copy of CPU 0, whose address is
// what the allocator hands out. The number of the CPU a thread runs on is a
// 32-bit word at a fixed offset from the thread pointer (%fs base), kept
// current by the operating system on every migration.
//
// A thread can migrate between reading its CPU number and updating "its"
// copy, so updates of per-CPU counters must be atomic (relaxed is enough):
// a migrated update lands in another CPU's copy but is never lost.
#include <stddef.h>

struct per_cpu_offset_base {
  long cpu_number_offset;   // offset of the CPU-number word from the thread pointer
  unsigned int nr_cpu_ids;  // number of copies of every per-CPU object
  unsigned long unit_size;  // distance between two CPUs' copies
};

extern "C" per_cpu_offset_base this_cpu_off;

static inline unsigned int raw_smp_processor_id() {
  unsigned int cpu;
  asm volatile("movl %%fs:(%1), %0" : "=r"(cpu) : "r"(this_cpu_off.cpu_number_offset));
  // A number outside the possible set (no CPU number known yet) uses
  // CPU 0's copy: still correct, only shared.
  return cpu < this_cpu_off.nr_cpu_ids ? cpu : 0;
}

template <typename T>
static inline T* per_cpu_ptr(T* object, unsigned int cpu) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(object) + cpu * this_cpu_off.unit_size);
}

template <typename T>
static inline T* this_cpu_ptr(T* object) {
  return per_cpu_ptr(object, raw_smp_processor_id());
}
