/*
 * Builds x86-64 page tables in a caller-supplied pool whose pages are handed out in order and
 * never given back. page_tables_init must run first, since every mapping walk starts at the root
 * it takes from the pool. The walk creates missing tables on the way down, then writes a 2 MiB
 * leaf that replaces whatever the slot held.
 */
#pragma GCC visibility push(hidden)
#include "page_tables.h"

namespace {

constexpr uint64_t present_writable = 0x3;
constexpr uint64_t large_page = 0x80;
constexpr uint64_t two_mib = 0x200000;
constexpr uint64_t address_mask = 0x000ffffffffff000;

uint64_t* table_at(uint64_t physical) { return reinterpret_cast<uint64_t*>(physical); }

uint64_t allocate_table(page_table_pool* pool) {
  if (pool->used == pool->capacity) return 0;
  uint64_t physical = pool->pages + uint64_t{pool->used++} * 4096;
  uint64_t* table = table_at(physical);
  for (int i = 0; i < 512; ++i) table[i] = 0;
  return physical;
}

}  // namespace

void page_tables_init(page_table_pool* pool, uint64_t pages_physical, uint32_t capacity, uint32_t levels) {
  pool->pages = pages_physical;
  pool->capacity = capacity;
  pool->used = 0;
  pool->levels = levels;
  pool->root = allocate_table(pool);
}

bool page_tables_map(page_table_pool* pool, uint64_t virt, uint64_t phys, uint64_t size) {
  uint64_t start = virt & ~(two_mib - 1);
  uint64_t end = (virt + size + two_mib - 1) & ~(two_mib - 1);
  phys &= ~(two_mib - 1);
  // Comparing with != lets a range at the top of the address space end where v wraps to 0. Virt
  // 0x3ff000 with size 0x2000 gives start 0x200000 and end 0x600000, so two pages.
  for (uint64_t v = start; v != end; v += two_mib, phys += two_mib) {
    uint64_t table = pool->root;
    for (uint32_t level = pool->levels; level > 2; --level) {
      unsigned index = (v >> (12 + 9 * (level - 1))) & 511;
      uint64_t& entry = table_at(table)[index];
      if (!(entry & 1)) {
        uint64_t next = allocate_table(pool);
        if (!next) return false;
        entry = next | present_writable;
      }
      table = entry & address_mask;
    }
    table_at(table)[(v >> 21) & 511] = phys | present_writable | large_page;
  }
  return true;
}
