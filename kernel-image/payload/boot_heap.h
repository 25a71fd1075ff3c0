// The boot heap: 64 KiB in the image's zero-initialised data from which the
// decompressor and the UEFI stub's call of it take their small blocks (the
// inflate state, program headers, a scratch command line). Allocation
// moves a position forward; the position returns to the start when the
// last live block is freed.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr size_t boot_heap_size = 0x10000;

struct boot_heap_state {
  uintptr_t start;     // 0 = not set up yet
  uintptr_t end;       // start + boot_heap_size
  uintptr_t position;  // next free byte; 0 = nothing allocated yet
  long live;           // blocks allocated and not freed
};

extern boot_heap_state boot_heap;

// Points the heap at its area and forgets every allocation.
void boot_heap_reset();

// Sets start and end when the heap has not been set up yet (the UEFI
// stub's road); keeps the position and live count.
void boot_heap_set_up_if_unset();

// size < 0 gives null. The position (or the start, if nothing was
// allocated) is aligned up to 8; when the block would reach the heap's end
// the result is null and the position stays advanced, so later requests
// fail as well.
void* boot_heap_alloc(long size);

// Ends one allocation; the pointer is not examined. When no block is live
// any more the position returns to the start.
void boot_heap_free(void* pointer);
