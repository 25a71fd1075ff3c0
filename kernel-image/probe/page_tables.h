// The probe's own page tables: 2 MiB pages, 4- or 5-level, built in a pool
// of pages inside the probe. Position-independent code (compiled -fpie):
// it runs both from the identity map and at the virtual address, and
// reaches the tables through their physical addresses, which stay
// identity mapped.
#pragma once

#include <stdint.h>

struct page_table_pool {
  uint64_t pages;     // physical address of the first pool page
  uint32_t capacity;  // pages in the pool
  uint32_t used;
  uint32_t levels;  // 4 or 5
  uint64_t root;    // physical address of the top-level table
};

// Takes the pool's first page as the (empty) top-level table.
void page_tables_init(page_table_pool* pool, uint64_t pages_physical, uint32_t capacity, uint32_t levels);

// Maps [virt, virt + size) to physical memory from phys on, both rounded
// out to 2 MiB (they must agree modulo 2 MiB). False when the pool runs out.
bool page_tables_map(page_table_pool* pool, uint64_t virt, uint64_t phys, uint64_t size);

// The same for an identity range.
inline bool page_tables_map_identity(page_table_pool* pool, uint64_t phys, uint64_t size) {
  return page_tables_map(pool, phys, phys, size);
}
