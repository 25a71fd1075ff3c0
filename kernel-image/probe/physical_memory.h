// Reading what the loader handed over, at its physical address through
// the probe's identity map: a range must be mapped before it is read.
#pragma once

#include <stdint.h>

// Maps [address, address + size) one to one, or ends the run with
// "page-table-pool-exhausted".
void map_or_fail(uint64_t address, uint64_t size);

template <typename T>
T read_physical(uint64_t address) {
  T value;
  __builtin_memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}
