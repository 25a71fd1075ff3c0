// The byte ranges of a boot_parameter_record that a kernel keeps from a
// loader that sets the sentinel byte (0x1ef): screen, APM, the reserved
// words, IST, the two disk records, the system description table, the
// OLPC header, efi_info, the memory sizes, the scratch word, the entry
// counts, the EDD signatures, the Secure Boot byte, the set-up header, the
// e820 table, the EDD records and the confidential-computing blob's
// address. Everything else is stale and is cleared. Both sides of that
// test read this list, written apart from the image's own: the 64-bit
// test loader fills every other byte with junk, and the probe reports the
// junk it still finds.
#pragma once

#include <stdint.h>

namespace record_kept {

struct range {
  uint32_t offset, length;
};

inline constexpr range ranges[] = {
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x8},  {0x060, 0x10},  {0x080, 0x10},  {0x090, 0x10}, {0x0a0, 0x10},
    {0x0b0, 0x10}, {0x1c0, 0x20}, {0x1e0, 0x4},  {0x1e4, 0x4},   {0x1e8, 0x1},   {0x1e9, 0x1},  {0x1ea, 0x1},
    {0x290, 0x40}, {0x1ec, 0x1},  {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x4},
};

// Whether the record's byte at offset lies in a kept range.
inline bool kept(uint64_t offset) {
  for (const range& r : ranges)
    if (offset >= r.offset && offset - r.offset < r.length) return true;
  return false;
}

}  // namespace record_kept
