/*
 * Compares both addresses as integers to choose between a plain forward copy and an overlap-safe
 * move.
 */
#include "checked_copy.h"

#include <stdint.h>

#include "early_console.h"
#include "memory_routines.h"

void* copy_memory_checked(void* dest, const void* src, size_t n) {
  uintptr_t d = reinterpret_cast<uintptr_t>(dest), s = reinterpret_cast<uintptr_t>(src);
  // Testing s < d first keeps the unsigned d - s from wrapping.
  if (s < d && d - s < n) {
    console_warn("Avoiding potentially unsafe overlapping memcpy()!");
    return memory_move(dest, src, n);
  }
  return memory_copy(dest, src, n);
}
