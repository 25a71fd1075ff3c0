/*
 * Builds the page tables the decompressor runs on, mapping memory one to one in 2 MiB pages and,
 * for a single 4 KiB page, changing its encryption or present bit. build_initial_identity_map runs
 * first: it sets up the shared identity_map, its page pool and top_level_table, maps what the
 * image needs and loads CR3. Later ranges come through add_identity_range, which fills the same
 * tables from the same pool. The fill functions go down one level at a time, each cutting its
 * range at the borders of its entries; a pool with no page left travels back up as -12.
 */
#include "identity_map.h"

#include "boot_record.h"
#include "early_console.h"
#include "ghcb_protocol.h"
#include "hardware.h"
#include "image_layout.h"
#include "memory_routines.h"
#include "paging_mode.h"
#include "setup_data.h"
#include "setup_data_walk.h"
#include "sev_guest.h"

namespace {

constexpr uint64_t entries_per_table = 512;
// This much is mapped from the start of the command line, whatever the length of the string.
constexpr uint64_t command_line_span = 2048;

// Ranges are half open; an end of 0 stands for the top of the address
// space, so every comparison with an end goes through these two.
bool below_end(uint64_t addr, uint64_t end) { return end == 0 ? addr != 0 : addr < end; }

// The end of the slice of size span (a power of two) that holds addr,
// clamped to end.
uint64_t slice_end(uint64_t addr, uint64_t span, uint64_t end) {
  // Subtracting 1 from both sides turns an end of 0 into the largest value, so the top of the
  // address space compares correctly. With a span of 1 GiB, addr 0x40200000 and end 0x50000000,
  // next is 0x80000000 and the result is clamped to 0x50000000.
  const uint64_t next = (addr & ~(span - 1)) + span;
  return next - 1 > end - 1 ? end : next;
}

uint64_t* table_of(uint64_t entry) {
  // The mask strips the flag bits at both ends, bit 58 included: 0x1234063 gives the table at
  // 0x1234000. The result can be used as a pointer because tables are reached at their physical
  // addresses.
  return reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(entry & physical_address_mask & ~(page_size_4k - 1)));
}

uint64_t entry_for_table(const void* table) { return reinterpret_cast<uintptr_t>(table); }

// The fill functions test entries for the present bit, so the page must come back zeroed.
uint64_t* allocate_table(identity_map_info* info) {
  return static_cast<uint64_t*>(info->alloc_pgt_page(info->context));
}

uint64_t align_down_2m(uint64_t a) { return a & ~(page_size_2m - 1); }
// Saturates at the top: an end of 0 means the top of the address space.
uint64_t align_up_2m(uint64_t a) { return (a + page_size_2m - 1) & ~(page_size_2m - 1); }

[[noreturn]] void mapping_failed() { fatal_error_halt("Error: kernel_ident_mapping_init() failed\n"); }

void map_or_halt(uint64_t start, uint64_t end) {
  if (kernel_ident_mapping_init(&identity_map, top_level_table, start, end) != 0) mapping_failed();
}

// [start, start + size) with start aligned down and the end aligned up.
void map_outwards(uint64_t start, uint64_t size) {
  const uint64_t first = align_down_2m(start);
  const uint64_t last = align_up_2m(start + size);
  if (below_end(first, last)) map_or_halt(first, last);
}

}  // namespace

void* page_pool_alloc(void* context) {
  auto* pool = static_cast<page_table_pool*>(context);
  // Only the start of the page is checked against size, so size must be a multiple of 4 KiB. Pages
  // are never returned to the pool.
  if (pool->used >= pool->size) return nullptr;
  void* page = reinterpret_cast<void*>(static_cast<uintptr_t>(pool->base + pool->used));
  pool->used += page_size_4k;
  return page;
}

int fill_page_directory(identity_map_info* info, uint64_t* table, uint64_t addr, uint64_t end) {
  addr = align_down_2m(addr);
  do {
    // Address 0x40600000 has large-page number 515, which is index 3 in its directory.
    uint64_t& entry = table[(addr >> 21) % entries_per_table];
    if (!(entry & (pte_present | pte_large | pte_global))) entry = (addr - info->offset) | info->page_flag;
    addr += page_size_2m;
  } while (below_end(addr, end));
  return 0;
}

int fill_pdpt(identity_map_info* info, uint64_t* table, uint64_t addr, uint64_t end) {
  do {
    const uint64_t next = slice_end(addr, page_size_1g, end);
    uint64_t& entry = table[(addr >> 30) % entries_per_table];
    if (entry & pte_large) {
      // A 1 GiB page is already there.
    } else if (info->direct_gbpages && !(entry & pte_present) && (addr & (page_size_1g - 1)) == 0 &&
               (next & (page_size_1g - 1)) == 0) {
      // A 1 GiB leaf is used only when the slice covers the whole gigabyte; otherwise it would map
      // memory outside the range.
      entry = (addr - info->offset) | info->page_flag;
    } else if (entry & pte_present) {
      if (fill_page_directory(info, table_of(entry), addr, next)) return identity_map_out_of_pages;
    } else {
      uint64_t* directory = allocate_table(info);
      // The directory is filled before it is linked, so tables already in use never lead to a
      // half-built one. On failure the entry stays empty, but the pool pages taken remain used.
      if (!directory || fill_page_directory(info, directory, addr, next)) return identity_map_out_of_pages;
      entry = entry_for_table(directory) | info->kernpg_flag;
    }
    addr = next;
  } while (below_end(addr, end));
  return 0;
}

int fill_pml4(identity_map_info* info, uint64_t* table, uint64_t addr, uint64_t end) {
  constexpr uint64_t span = uint64_t{1} << 39;
  do {
    const uint64_t next = slice_end(addr, span, end);
    // In 4-level mode the caller passes the top table's entry itself and
    // the index is always 0.
    uint64_t& entry = table[(addr >> 39) & (paging_mode.pml4_entries - 1)];
    if (entry & pte_present) {
      if (fill_pdpt(info, table_of(entry), addr, next)) return identity_map_out_of_pages;
    } else {
      uint64_t* pdpt = allocate_table(info);
      if (!pdpt || fill_pdpt(info, pdpt, addr, next)) return identity_map_out_of_pages;
      entry = entry_for_table(pdpt) | info->kernpg_flag | pte_builder_table;
    }
    addr = next;
  } while (below_end(addr, end));
  return 0;
}

int kernel_ident_mapping_init(identity_map_info* info, uint64_t* top, uint64_t start, uint64_t end) {
  if (!below_end(start, end)) return 0;
  if (!info->kernpg_flag) info->kernpg_flag = memory_encryption_mask | identity_table_flags;
  const uint64_t span = uint64_t{1} << paging_mode.top_level_shift;
  uint64_t addr = start;
  do {
    const uint64_t next = slice_end(addr, span, end);
    uint64_t& entry = top[(addr >> paging_mode.top_level_shift) % entries_per_table];
    // With 4-level paging the top table is itself the PML4, so its entry is handed down as a
    // one-entry table and no page is allocated for this level.
    if (!paging_mode.level5) {
      if (fill_pml4(info, &entry, addr, next)) return identity_map_out_of_pages;
    } else if (entry & pte_present) {
      if (fill_pml4(info, table_of(entry), addr, next)) return identity_map_out_of_pages;
    } else {
      uint64_t* pml4 = allocate_table(info);
      if (!pml4 || fill_pml4(info, pml4, addr, next)) return identity_map_out_of_pages;
      entry = entry_for_table(pml4) | info->kernpg_flag | pte_builder_table;
    }
    addr = next;
  } while (below_end(addr, end));
  return 0;
}

void add_identity_range(uint64_t start, uint64_t end) {
  start = align_down_2m(start);
  end = align_up_2m(end);
  if (start < end) map_or_halt(start, end);
}

void build_initial_identity_map(boot_parameter_record* record) {
  identity_map.alloc_pgt_page = page_pool_alloc;
  identity_map.context = &identity_map_pool;
  // This must come before the first table_of call, which would otherwise take the encryption bit
  // for part of an address.
  physical_address_mask &= ~memory_encryption_mask;
  identity_map.kernpg_flag = memory_encryption_mask | identity_table_flags;
  identity_map.page_flag = memory_encryption_mask | identity_leaf_flags;
  identity_map.offset = 0;
  identity_map.direct_gbpages = false;
  identity_map_pool.used = 0;

  uint64_t* const loaded = table_of(hw_read_cr3());
  top_level_table = loaded;
  // With 5-level paging CR3 leads to a PML5, whose first entry leads to the PML4 compared here.
  const uint64_t* pml4 = paging_mode.level5 ? table_of(loaded[0]) : loaded;
  const uint64_t area = reinterpret_cast<uintptr_t>(page_table_area);
  if (reinterpret_cast<uintptr_t>(pml4) == area) {
    // The 32-bit entry's tables, which map the low 4 GiB: keep them and
    // give the rest of the area to the pool.
    identity_map_pool.base = area + entry32_page_table_pages * page_size_4k;
    identity_map_pool.size = page_table_area_size - entry32_page_table_pages * page_size_4k;
    // page_pool_alloc does not clear pages, so the pool is zeroed here. The pages before it are
    // skipped because CR3 still uses them.
    memory_fill(reinterpret_cast<void*>(identity_map_pool.base), 0, identity_map_pool.size);
  } else {
    // A loader's tables: start afresh with what the image needs and map
    // the rest on demand.
    identity_map_pool.base = area;
    identity_map_pool.size = page_table_area_size;
    memory_fill(page_table_area, 0, page_table_area_size);
    top_level_table = static_cast<uint64_t*>(page_pool_alloc(&identity_map_pool));
  }

  const uint64_t head = reinterpret_cast<uintptr_t>(_head);
  map_outwards(head, reinterpret_cast<uintptr_t>(image_memory_end) - head);
  active_boot_record = record;
  map_outwards(reinterpret_cast<uintptr_t>(record), boot_parameter_record_size);
  // Without a command line the lowest 2 MiB are mapped instead.
  const uint64_t command_line = command_line_address();
  if (command_line)
    map_outwards(command_line, command_line_span);
  else
    map_outwards(0, page_size_2m);

  // Load the table before walking the setup_data chain: the loader need
  // not have mapped the chain, and a fault taken on it must map into the
  // table in use. Everything the code touches until here is mapped in
  // both tables.
  prepare_identity_map_for_snp(top_level_table);
  hw_write_cr3(entry_for_table(top_level_table));

  for (setup_data_walk walk = setup_data_walk_from(record->hdr.setup_data); walk.node;) {
    const auto* data = reinterpret_cast<const setup_data*>(static_cast<uintptr_t>(walk.node));
    map_outwards(walk.node, sizeof(setup_data) + uint64_t{data->len});
    setup_data_walk_step(walk, data->next);
  }

  report_unsupported_snp_features();
}

// Also returns -12 when the address is not mapped or lies in a 1 GiB page, not only when the pool
// is empty.
int set_page_encryption(uint64_t address, uint64_t set_bits, uint64_t clear_bits) {
  const uint64_t page = address & ~(page_size_4k - 1);
  uint64_t* table = top_level_table;
  if (paging_mode.level5) {
    const uint64_t entry = table[(address >> 48) % entries_per_table];
    if (!(entry & pte_present)) return identity_map_out_of_pages;
    table = table_of(entry);
  }
  constexpr unsigned upper_shifts[] = {39, 30};
  for (unsigned shift : upper_shifts) {
    const uint64_t entry = table[(address >> shift) % entries_per_table];
    if (!(entry & pte_present) || (entry & pte_large)) return identity_map_out_of_pages;
    table = table_of(entry);
  }

  uint64_t& directory_entry = table[(address >> 21) % entries_per_table];
  uint64_t* pages;
  if (directory_entry & pte_large) {
    // Split the 2 MiB page into 512 pages of the same mapping.
    pages = allocate_table(&identity_map);
    if (!pages) return identity_map_out_of_pages;
    const uint64_t region = align_down_2m(address);
    for (uint64_t i = 0; i < entries_per_table; ++i)
      pages[i] = (region + i * page_size_4k) | (identity_map.page_flag & ~pte_large);
    // The new table replaces the large page only once all 512 entries are written, so the region
    // never loses its mapping, even if this code runs from it.
    directory_entry = entry_for_table(pages) | identity_map.kernpg_flag;
    // Rewriting CR3 drops cached translations, but global ones only while CR4.PGE is off. The leaf
    // entries are global, and CR4_KEPT_BITS leaves that bit out.
    hw_write_cr3(hw_read_cr3());
  } else {
    if (!(directory_entry & pte_present)) return identity_map_out_of_pages;
    pages = table_of(directory_entry);
  }

  uint64_t& entry = pages[(address >> 12) % entries_per_table];
  // Cache lines are written back while the old mapping still holds, since a line cached under one
  // encryption state must not reach memory after the change. The page is made shared before its
  // entry loses the encryption bit, and made private only after its entry has gained it.
  if ((set_bits | clear_bits) & memory_encryption_mask) {
    hw_memory_fence();
    for (uint64_t line = page; line < page + page_size_4k; line += 64)
      hw_flush_cache_line(reinterpret_cast<const volatile void*>(static_cast<uintptr_t>(line)));
    if (clear_bits) make_page_shared(page);
  }
  // A bit given in both arguments ends up clear.
  entry = (entry | set_bits) & ~clear_bits;
  if (set_bits & memory_encryption_mask) make_page_private(page);
  hw_write_cr3(hw_read_cr3());
  return 0;
}

// With an encryption mask of 0 the entry keeps its value, though a large page is still split.
int set_page_decrypted(uint64_t address) { return set_page_encryption(address, 0, memory_encryption_mask); }

int set_page_encrypted(uint64_t address) { return set_page_encryption(address, memory_encryption_mask, 0); }

// The builder does not bring such a page back: its directory entry stays present, so
// fill_page_directory passes over it.
int set_page_non_present(uint64_t address) { return set_page_encryption(address, 0, pte_present); }
