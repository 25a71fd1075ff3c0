// Test support: a software page walk over identity tables built in host
// memory (table entries hold host addresses, as the image's hold physical
// ones), the way the processor would walk them.
#pragma once

#include <stdint.h>

#include "identity_map.h"
#include "paging_mode.h"

struct page_walk_result {
  bool present = false;
  uint64_t physical = 0;   // translation of the walked address
  uint64_t page_size = 0;  // 4 KiB, 2 MiB or 1 GiB
  uint64_t leaf = 0;       // the leaf entry itself
  // Entries met on the way, from the top: PML5 (5-level only), PML4, PDPT, PD.
  uint64_t path[5] = {};
  unsigned depth = 0;
};

inline constexpr uint64_t page_walk_address_bits = 0x000ffffffffff000;

inline uint64_t* page_walk_table(uint64_t entry, uint64_t address_bits = page_walk_address_bits) {
  return reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(entry & address_bits));
}

// Walks address under top in the given mode (level5: 5-level paging).
// address_bits: the entry bits that hold an address (less an encryption
// bit, when the tables carry one).
inline page_walk_result page_walk(const uint64_t* top, uint64_t address, bool level5,
                                  uint64_t address_bits = page_walk_address_bits) {
  page_walk_result r;
  const uint64_t* table = top;
  unsigned shift = level5 ? 48 : 39;
  for (;;) {
    const uint64_t entry = table[(address >> shift) & 511];
    r.path[r.depth++] = entry;
    if (!(entry & pte_present)) return r;
    const bool leaf = shift == 12 || ((shift == 21 || shift == 30) && (entry & pte_large));
    if (leaf) {
      r.present = true;
      r.leaf = entry;
      r.page_size = uint64_t{1} << shift;
      r.physical = (entry & address_bits & ~(r.page_size - 1)) | (address & (r.page_size - 1));
      return r;
    }
    table = page_walk_table(entry, address_bits);
    shift -= 9;
  }
}

// Whether every 2 MiB page in [start, end) translates to itself.
inline bool identity_mapped(const uint64_t* top, uint64_t start, uint64_t end, bool level5) {
  for (uint64_t a = start; a < end; a += page_size_2m) {
    const page_walk_result r = page_walk(top, a, level5);
    if (!r.present || r.physical != a) return false;
  }
  return true;
}
