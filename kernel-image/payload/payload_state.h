// Every variable of the payload road that changes while the image runs,
// and the reset that puts them back as the image starts (see
// core/core_state.h for how the layers keep their state). payload_state.cpp
// defines them all.
#pragma once

#include <stdint.h>

#include "boot_heap.h"
#include "core_state.h"
#include "memory_routines.h"

// The area the boot heap hands out (boot_heap.cpp).
extern uint8_t boot_heap_area[boot_heap_size];

// Resets the payload road's variables and those of the core it uses.
// (Host only, like reset_core_state: the heap area is cleared with the
// host's memset, which fuzz harnesses that reset before every execution
// do not pay for at the price of the image's instrumented memory_fill.)
inline void reset_payload_state() {
  reset_core_state();
  boot_heap = {};
  __builtin_memset(boot_heap_area, 0, sizeof boot_heap_area);
}
