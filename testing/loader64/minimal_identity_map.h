// Identity page tables of 2 MiB pages in 4-level paging, built from a
// fixed pool of zeroed 4 KiB pages: what a 64-bit boot-protocol loader
// must at least map for the image it enters, and nothing more.
#pragma once

#include <stdint.h>

namespace loader64 {

class MinimalIdentityMap {
 public:
  // pool: pages zeroed 4 KiB pages (identity mapped while they are built).
  MinimalIdentityMap(uint64_t pool, unsigned pages) : pool_(pool), pages_(pages) { top_ = allocate(); }

  // Maps every 2 MiB page that [start, start + size) touches. False when
  // the pool runs out.
  bool map(uint64_t start, uint64_t size) {
    if (!top_) return false;
    const uint64_t end = (start + size + two_mib - 1) & ~(two_mib - 1);
    for (uint64_t a = start & ~(two_mib - 1); a < end; a += two_mib) {
      uint64_t* pdpt = next_table(reinterpret_cast<uint64_t*>(top_), (a >> 39) & 511);
      uint64_t* directory = pdpt ? next_table(pdpt, (a >> 30) & 511) : nullptr;
      if (!directory) return false;
      directory[(a >> 21) & 511] = a | present_writable | large_page;
    }
    return true;
  }

  uint64_t top() const { return top_; }

 private:
  static constexpr uint64_t two_mib = 0x200000;
  static constexpr uint64_t present_writable = 0x3;
  static constexpr uint64_t large_page = 0x80;
  static constexpr uint64_t address_bits = 0x000ffffffffff000;

  uint64_t allocate() {
    if (used_ == pages_) return 0;
    return pool_ + uint64_t{used_++} * 4096;
  }

  uint64_t* next_table(uint64_t* table, unsigned index) {
    if (!(table[index] & 1)) {
      const uint64_t page = allocate();
      if (!page) return nullptr;
      table[index] = page | present_writable;
    }
    return reinterpret_cast<uint64_t*>(table[index] & address_bits);
  }

  uint64_t pool_;
  unsigned pages_;
  unsigned used_ = 0;
  uint64_t top_ = 0;
};

}  // namespace loader64
