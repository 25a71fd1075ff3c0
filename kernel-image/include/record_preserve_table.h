// Which byte ranges of a loader-supplied boot_parameter_record survive the
// clean-up of a record whose sentinel says the loader left stale fields.
// The image holds two identical copies, one for each of its two users.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot_parameter_record.h"

struct __attribute__((packed)) preserve_range {
  uint32_t offset;
  uint32_t length;
};

inline constexpr unsigned record_preserve_range_count = 20;

struct __attribute__((packed)) record_preserve_table {
  preserve_range ranges[record_preserve_range_count];
};

// The ranges, in the order the image stores them.
inline constexpr record_preserve_table record_preserve_ranges = {{
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x8},  {0x060, 0x10},  {0x080, 0x10},  {0x090, 0x10}, {0x0a0, 0x10},
    {0x0b0, 0x10}, {0x1c0, 0x20}, {0x1e0, 0x4},  {0x1e4, 0x4},   {0x1e8, 0x1},   {0x1e9, 0x1},  {0x1ea, 0x1},
    {0x290, 0x40}, {0x1ec, 0x1},  {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x4},
}};

// Used by the decompressor main and by the paging switch respectively.
extern const record_preserve_table decompressor_preserve_table;
extern const record_preserve_table paging_switch_preserve_table;

constexpr bool preserve_ranges_inside_record(const record_preserve_table& table) {
  for (const preserve_range& r : table.ranges)
    if (r.length == 0 || r.offset + r.length > boot_parameter_record_size) return false;
  return true;
}

static_assert(sizeof(preserve_range) == 8);
static_assert(sizeof(record_preserve_table) == 160);
static_assert(preserve_ranges_inside_record(record_preserve_ranges));
