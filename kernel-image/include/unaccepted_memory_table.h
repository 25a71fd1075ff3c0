// The table of memory the firmware left unaccepted: an EFI configuration
// table the UEFI stub creates before it leaves boot services and the
// decompressor (then the kernel proper) reads. One bitmap bit per unit
// from the base; a set bit is a unit not accepted yet. Bit n is bit n % 64
// of the little-endian 64-bit word n / 64.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct __attribute__((packed)) unaccepted_memory_table {
  uint32_t version;      // 1
  uint32_t unit_size;    // bytes one bit stands for
  uint64_t base;         // physical address bit 0 stands for
  uint64_t bitmap_size;  // bytes of bitmap
  uint8_t bitmap[];
};

inline constexpr uint32_t unaccepted_memory_table_version = 1;
inline constexpr uint32_t unaccepted_memory_unit = 0x200000;  // what this system writes

static_assert(offsetof(unaccepted_memory_table, version) == 0);
static_assert(offsetof(unaccepted_memory_table, unit_size) == 4);
static_assert(offsetof(unaccepted_memory_table, base) == 8);
static_assert(offsetof(unaccepted_memory_table, bitmap_size) == 16);
static_assert(offsetof(unaccepted_memory_table, bitmap) == 24);
static_assert(sizeof(unaccepted_memory_table) == 24);
