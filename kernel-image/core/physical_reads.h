// Reading firmware tables and other structures at physical addresses that
// the image did not allocate. The image runs identity mapped, so each read
// goes through hw_fixed_memory (hardware.h), which is the address itself
// there and the fake machine's modelled memory in host tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hardware.h"
#include "memory_routines.h"

// Copies length bytes from the physical address into dest.
inline void physical_read(void* dest, uint64_t address, size_t length) {
  memory_copy(dest, const_cast<const void*>(hw_fixed_memory(address, length)), length);
}

// The value of type T stored at the physical address (no alignment needed).
template <typename T>
T physical_load(uint64_t address) {
  T value;
  physical_read(&value, address, sizeof value);
  return value;
}
