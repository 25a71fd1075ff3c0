/*
 * A bump allocator over boot_heap_area whose whole state is the global boot_heap, so one of the
 * two set-up functions must run before the first allocation.
 */
#include "boot_heap.h"

#include "payload_state.h"

void boot_heap_reset() {
  boot_heap.start = reinterpret_cast<uintptr_t>(boot_heap_area);
  boot_heap.end = boot_heap.start + boot_heap_size;
  boot_heap.position = 0;
  boot_heap.live = 0;
}

void boot_heap_set_up_if_unset() {
  if (boot_heap.start != 0) return;
  boot_heap.start = reinterpret_cast<uintptr_t>(boot_heap_area);
  boot_heap.end = boot_heap.start + boot_heap_size;
}

void* boot_heap_alloc(long size) {
  if (size < 0) return nullptr;
  // A position of 0 follows a reset, start follows the last free; both put the next block at
  // start.
  uintptr_t at = boot_heap.position ? boot_heap.position : boot_heap.start;
  at = (at + 7) & ~uintptr_t{7};
  boot_heap.position = at + static_cast<uintptr_t>(size);
  if (boot_heap.end && boot_heap.position >= boot_heap.end) return nullptr;
  ++boot_heap.live;
  return reinterpret_cast<void*>(at);
}

void boot_heap_free(void*) {
  if (--boot_heap.live == 0) boot_heap.position = boot_heap.start;
}
