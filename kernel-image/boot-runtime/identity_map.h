// The identity page tables of the decompressor: the builder that maps
// 2 MiB pages into the tables in use, the pool its table pages come from,
// the initial map after the self-move, and single-page encryption changes.
#pragma once

#include <stdint.h>

#include "boot_parameter_record.h"

struct identity_map_info {
  void* (*alloc_pgt_page)(void* context);  // a zeroed 4 KiB table page, or null
  void* context;
  uint64_t page_flag;    // flags of 2 MiB (and 1 GiB) leaf entries
  uint64_t offset;       // subtracted from addresses to form entry values
  bool direct_gbpages;   // 1 GiB leaves allowed
  uint64_t kernpg_flag;  // flags of entries that point to tables
};

// 4 KiB pages handed out from base upwards; zeroed when the pool is set
// up, not when handed out.
struct page_table_pool {
  uint64_t base;
  uint64_t size;
  uint64_t used;
};

extern identity_map_info identity_map;
extern page_table_pool identity_map_pool;
// The top-level table the builder fills (the one CR3 points to once
// build_initial_identity_map has loaded it).
extern uint64_t* top_level_table;
// Bits of a table entry that hold a physical address (52 bits, less the
// memory-encryption bit).
extern uint64_t physical_address_mask;

// Page-table entry bits.
enum : uint64_t {
  pte_present = 1u << 0,
  pte_writable = 1u << 1,
  pte_user = 1u << 2,
  pte_accessed = 1u << 5,
  pte_dirty = 1u << 6,
  pte_large = 1u << 7,
  pte_global = 1u << 8,
  // Software-defined: set on the PML5 and PML4 entries the builder writes.
  pte_builder_table = 1ull << 58,
};
inline constexpr uint64_t identity_leaf_flags = 0x1e3;  // present, writable, accessed, dirty, 2 MiB, global
inline constexpr uint64_t identity_table_flags = 0x63;  // present, writable, accessed, dirty

inline constexpr uint64_t page_size_4k = 0x1000;
inline constexpr uint64_t page_size_2m = 0x200000;
inline constexpr uint64_t page_size_1g = 0x40000000;

// -12: the pool has no page left.
inline constexpr int identity_map_out_of_pages = -12;

// Identity-maps [start, end) (2 MiB aligned) under the top-level table
// top, in the paging mode of paging_mode. A kernpg_flag of 0 in info first
// becomes memory_encryption_mask | 0x63. Returns 0 or -12.
int kernel_ident_mapping_init(identity_map_info* info, uint64_t* top, uint64_t start, uint64_t end);

// The levels below the top: each maps [addr, end) into its table,
// allocating lower tables as needed, and returns 0 or -12. Entries that
// are already present are left alone (and a present table is descended).
int fill_pml4(identity_map_info* info, uint64_t* table, uint64_t addr, uint64_t end);
int fill_pdpt(identity_map_info* info, uint64_t* table, uint64_t addr, uint64_t end);
int fill_page_directory(identity_map_info* info, uint64_t* table, uint64_t addr, uint64_t end);

// The allocator of identity_map: the next page of pool, or null when it
// is used up.
void* page_pool_alloc(void* pool);

// Maps [start aligned down, end aligned up to 2 MiB) with identity_map
// under top_level_table; halts with "Error: kernel_ident_mapping_init()
// failed\n" when the pool runs out.
void add_identity_range(uint64_t start, uint64_t end);

// Called once after the self-move, with the zero-initialised data cleared.
// Keeps the 32-bit entry's tables when CR3 leads to them (the rest of the
// page-table area becomes the pool); otherwise takes a fresh top-level
// table from the whole area. Maps the image, the record, the command line
// and every setup_data node, makes record the active record, and loads
// CR3 with the top table.
extern "C" void build_initial_identity_map(boot_parameter_record* record);

// Changes the 4 KiB mapping of address: entry = (entry | set_bits) &
// ~clear_bits, splitting its 2 MiB page first (the other 511 pages keep
// their attributes). Returns 0 or -12.
int set_page_encryption(uint64_t address, uint64_t set_bits, uint64_t clear_bits);
int set_page_decrypted(uint64_t address);    // clears memory_encryption_mask
int set_page_encrypted(uint64_t address);    // sets memory_encryption_mask
int set_page_non_present(uint64_t address);  // clears the present bit
