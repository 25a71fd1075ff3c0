/*
 * Tests the identity map builder on ordinary host memory: its tables come from a heap-backed page
 * pool, and page_walk reads them back. IdentityMap gives a test a fresh pool and a zeroed top
 * table through the globals the builder works on, so a test adjusts those globals before it calls
 * the code under test. InitialIdentityMap adds a boot record, a command line and a setup_data
 * chain for build_initial_identity_map, with CR3 held by the fake processor. Host addresses stand
 * in for physical ones, so a table entry can be followed as a plain pointer.
 */
#include "identity_map.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "boot_record.h"
#include "boot_runtime_state.h"
#include "fake_hardware.h"
#include "image_layout.h"
#include "page_walk_fixture.h"
#include "paging_mode.h"
#include "setup_data.h"
#include "sev_guest.h"

namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t GiB = uint64_t{1} << 30;
// Start of the last 2 MiB page. Adding 2 MiB wraps to 0, which is why an end of 0 in the cases
// below means the top of the address space.
constexpr uint64_t top_2m = 0xffffffffffe00000;

uint64_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Zeroed, 4 KiB aligned pages of host memory.
struct host_pages {
  // The size is a whole number of pages, as aligned_alloc wants a multiple of the alignment. A
  // count of 0 would ask for zero bytes, so callers pass at least 1.
  explicit host_pages(size_t count) : bytes(count * page_size_4k) {
    base = static_cast<uint8_t*>(aligned_alloc(page_size_4k, bytes));
    memset(base, 0, bytes);
  }
  ~host_pages() { free(base); }
  uint64_t* page(size_t i) const { return reinterpret_cast<uint64_t*>(base + i * page_size_4k); }
  size_t bytes;
  uint8_t* base;
};

class IdentityMap : public testing::Test {
 protected:
  void SetUp() override {
    fake_hardware_reset();
    reset_boot_runtime_state();
    use_pool(64);
  }

  // The global builder state on a pool of its own, with a fresh top table
  // outside the pool.
  void use_pool(size_t pages) {
    // Assigning frees the previous pool. Entries in top_page that point into it then dangle, so a
    // test that calls this again must also clear top_page before it maps or walks anything.
    pool_pages = std::make_unique<host_pages>(pages);
    // Base, size in bytes, and bytes handed out so far.
    identity_map_pool = {addr(pool_pages->base), pages * page_size_4k, 0};
    identity_map = {};
    identity_map.alloc_pgt_page = page_pool_alloc;
    identity_map.context = &identity_map_pool;
    identity_map.page_flag = identity_leaf_flags;
    identity_map.kernpg_flag = identity_table_flags;
    top_level_table = top_page.page(0);
  }

  bool level5() const { return paging_mode.level5 != 0; }

  std::unique_ptr<host_pages> pool_pages;
  host_pages top_page{1};
};

// Ranges are half-open, start included and end excluded, in 2 MiB steps. All ranges of a case go
// into the same top table.
struct mapping_case {
  const char* name;
  bool level5;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
};

// Every 2 MiB page of each range maps to itself as a 2 MiB leaf with the
// leaf flags; the 2 MiB pages just outside the ranges stay unmapped; the
// tables in between carry the table flags, and bit 58 exactly on the
// PML5 and PML4 entries the builder wrote.
TEST_F(IdentityMap, MapsExactlyTheRangesWithTheirFlags) {
  // The boundary cases need a second table at some level: at 1 GiB a second page directory, at 512
  // GiB a second PDPT, and at 256 TiB a second PML4 entered through the next PML5 entry.
  const mapping_case cases[] = {
      {"first 2 MiB", false, {{0, 2 * MiB}}},
      {"firmware area at 3 GiB", false, {{3 * GiB, 3 * GiB + 4 * MiB}}},
      {"across a 1 GiB boundary", false, {{GiB - 2 * MiB, GiB + 2 * MiB}}},
      {"across a 512 GiB boundary", false, {{(512 * GiB) - 2 * MiB, (512 * GiB) + 2 * MiB}}},
      {"two separate ranges", false, {{16 * MiB, 20 * MiB}, {5 * GiB, 5 * GiB + 2 * MiB}}},
      {"top of the address space", false, {{top_2m - 2 * MiB, 0}}},
      {"5-level, low", true, {{0, 4 * MiB}}},
      {"5-level, across 256 TiB", true, {{(uint64_t{1} << 48) - 2 * MiB, (uint64_t{1} << 48) + 2 * MiB}}},
      {"5-level, top of the address space", true, {{top_2m, 0}}},
  };
  for (const mapping_case& c : cases) {
    SCOPED_TRACE(c.name);
    use_pool(64);
    // The top table lies outside the pool, so use_pool leaves the previous case's entries in it,
    // and they point to freed pages.
    memset(top_page.base, 0, page_size_4k);
    paging_mode = c.level5 ? paging_mode_5_level : paging_mode_4_level;
    for (auto [start, end] : c.ranges)
      ASSERT_EQ(kernel_ident_mapping_init(&identity_map, top_level_table, start, end), 0);

    // True for an address in any range of the case, with end 0 read as no upper limit.
    auto inside = [&](uint64_t a) {
      for (auto [start, end] : c.ranges)
        if (a >= start && (end == 0 || a < end)) return true;
      return false;
    };
    for (auto [start, end] : c.ranges) {
      // The loop ends on equality after the step, because a plain "a < end" would run zero times
      // for end 0. From top_2m - 2 MiB it visits that page and top_2m, then the sum wraps to 0 and
      // matches.
      for (uint64_t a = start;; a += 2 * MiB) {
        const page_walk_result r = page_walk(top_level_table, a, c.level5);
        ASSERT_TRUE(r.present) << std::hex << a;
        EXPECT_EQ(r.leaf, a | identity_leaf_flags) << std::hex << a;
        EXPECT_EQ(r.page_size, 2 * MiB);
        // The last entry on the path is the leaf. With 4 levels a 2 MiB leaf has depth 3, so two
        // entries point to tables: the PML4 entry (i = 0) has the builder bit and the PDPT entry
        // (i = 1) does not. With 5 levels there are three, and i = 0 and 1 have it.
        const unsigned tables = r.depth - 1;  // entries that point to tables
        for (unsigned i = 0; i < tables; ++i) {
          EXPECT_EQ(r.path[i] & 0xfff, identity_table_flags);
          const bool builder_bit = (r.path[i] & pte_builder_table) != 0;
          EXPECT_EQ(builder_bit, i + 1 < tables) << "level " << i;
        }
        if (a + 2 * MiB == end) break;
      }
      // Nothing lies below address 0, and a neighbour that belongs to another range of the case is
      // rightly mapped.
      if (start != 0 && !inside(start - 2 * MiB)) {
        EXPECT_FALSE(page_walk(top_level_table, start - 2 * MiB, c.level5).present);
      }
      if (end != 0 && !inside(end)) {
        EXPECT_FALSE(page_walk(top_level_table, end, c.level5).present);
      }
    }
  }
}

// Entries already present (any of bits 0, 7, 8 at the leaf level; a 1 GiB
// leaf at the PDPT level) keep their values; only the absent ones are
// filled.
TEST_F(IdentityMap, LeavesPresentEntriesAlone) {
  // Hand-made tables outside the pool, so that pool use shows whether the builder allocated
  // anything.
  host_pages tables(3);
  uint64_t *pml4 = tables.page(0), *pdpt = tables.page(1), *pd = tables.page(2);
  pml4[0] = addr(pdpt) | 0x23;
  pdpt[0] = addr(pd) | 0x23;
  pdpt[1] = (1 * GiB) | 0x81;  // a 1 GiB leaf, read-only
  // The first value maps 2 MiB slot 1 to a different address, so a rewrite to the identity would
  // show. The other two have bit 0 clear: the processor sees them as not present, yet the builder
  // must treat the slots as taken.
  const uint64_t kept[] = {
      (0x12345ull << 21) | 0x81,  // a 2 MiB leaf elsewhere, read-only
      0x100,                      // global bit only
      0x80,                       // large bit only
  };
  pd[1] = kept[0];
  pd[2] = kept[1];
  pd[3] = kept[2];
  top_level_table = pml4;

  // The range covers pdpt[0], where the absent entries of pd are filled, and pdpt[1], whose 1 GiB
  // leaf already maps everything and needs no page directory.
  ASSERT_EQ(kernel_ident_mapping_init(&identity_map, pml4, 0, 2 * GiB), 0);

  EXPECT_EQ(pml4[0], addr(pdpt) | 0x23);
  EXPECT_EQ(pdpt[0], addr(pd) | 0x23);
  EXPECT_EQ(pdpt[1], (1 * GiB) | 0x81);
  EXPECT_EQ(pd[1], kept[0]);
  EXPECT_EQ(pd[2], kept[1]);
  EXPECT_EQ(pd[3], kept[2]);
  EXPECT_EQ(pd[0], 0 | identity_leaf_flags);
  // Slot 4 is the first one after the kept entries: 4 * 2 MiB = 8 MiB.
  EXPECT_EQ(pd[4], (8 * MiB) | identity_leaf_flags);
  EXPECT_EQ(pd[511], (511 * 2 * MiB) | identity_leaf_flags);
  EXPECT_EQ(identity_map_pool.used, 0u) << "nothing new was needed";
}

// The range starts 2 MiB short of a 1 GiB boundary. That first piece does not fill a gigabyte and
// stays a 2 MiB leaf, while the two whole gigabytes from 1 to 3 GiB become 1 GiB leaves.
TEST_F(IdentityMap, DirectGigabytePagesWhenAllowedAndAligned) {
  identity_map.direct_gbpages = true;
  ASSERT_EQ(kernel_ident_mapping_init(&identity_map, top_level_table, GiB - 2 * MiB, 3 * GiB), 0);
  EXPECT_EQ(page_walk(top_level_table, GiB - 2 * MiB, false).page_size, 2 * MiB);
  EXPECT_EQ(page_walk(top_level_table, GiB, false).page_size, GiB);
  // The low bits of the address must pass through a 1 GiB leaf unchanged.
  EXPECT_EQ(page_walk(top_level_table, 2 * GiB + 5, false).physical, 2 * GiB + 5);
  EXPECT_EQ(page_walk(top_level_table, 2 * GiB, false).leaf, (2 * GiB) | identity_leaf_flags);
}

TEST_F(IdentityMap, TableFlagsDefaultToTheEncryptionMaskAndTheTableBits) {
  memory_encryption_mask = uint64_t{1} << 47;
  // Zero asks the builder to choose the default, which it also writes back into identity_map.
  identity_map.kernpg_flag = 0;
  ASSERT_EQ(kernel_ident_mapping_init(&identity_map, top_level_table, 0, 2 * MiB), 0);
  EXPECT_EQ(identity_map.kernpg_flag, memory_encryption_mask | identity_table_flags);
  // The mask drops the address of the next table, which differs from run to run, and keeps the
  // encryption bit, the low flags and the builder bit.
  EXPECT_EQ(top_level_table[0] & (memory_encryption_mask | 0xfff | pte_builder_table),
            memory_encryption_mask | identity_table_flags | pte_builder_table);
}

// 4-level, one 2 MiB page: a PDPT and a page directory. 5-level: a PML4
// as well.
TEST_F(IdentityMap, ExhaustedPoolGivesMinusTwelve) {
  // The top table is not taken from the pool, so the counts cover only the lower tables. One page
  // too few gives -12, the exact number gives 0.
  struct {
    bool level5;
    size_t pages;
    int result;
  } cases[] = {{false, 1, -12}, {false, 2, 0}, {true, 2, -12}, {true, 3, 0}, {false, 0, -12}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << "level5 " << c.level5 << " pages " << c.pages);
    // The zero-page case still allocates one host page; the size set on the next line then makes
    // the pool look empty.
    use_pool(c.pages ? c.pages : 1);
    identity_map_pool.size = c.pages * page_size_4k;
    memset(top_page.base, 0, page_size_4k);
    paging_mode = c.level5 ? paging_mode_5_level : paging_mode_4_level;
    EXPECT_EQ(kernel_ident_mapping_init(&identity_map, top_level_table, 6 * GiB, 6 * GiB + 2 * MiB), c.result);
    // Pages taken before a failure are not given back, so with too few pages the pool ends just as
    // empty as with exactly enough.
    EXPECT_EQ(page_pool_alloc(&identity_map_pool), nullptr) << "the pool is used up either way";
  }
}

TEST_F(IdentityMap, AddIdentityRangeAlignsOutwards) {
  // The start rounds down to 3 GiB. The end lies one byte past 3 GiB + 2 MiB and rounds up to 3
  // GiB + 4 MiB, so two 2 MiB pages are mapped.
  add_identity_range(3 * GiB + 0x1234, 3 * GiB + 2 * MiB + 1);
  EXPECT_TRUE(identity_mapped(top_level_table, 3 * GiB, 3 * GiB + 4 * MiB, false));
  EXPECT_FALSE(page_walk(top_level_table, 3 * GiB + 4 * MiB, false).present);
  EXPECT_FALSE(page_walk(top_level_table, 3 * GiB - 2 * MiB, false).present);
}

TEST_F(IdentityMap, AddIdentityRangeHaltsWhenThePoolRunsOut) {
  // One page holds the PDPT, and the page directory then finds the pool empty.
  identity_map_pool.size = page_size_4k;
  // EXPECT_EXIT runs the call in a child process, so the halt ends that child and not the test
  // run; the pattern is matched against what it wrote to stderr.
  EXPECT_EXIT(add_identity_range(7 * GiB, 7 * GiB + 1), testing::ExitedWithCode(fake_halt_exit_status),
              "^\n\nError: kernel_ident_mapping_init\\(\\) failed\n\n\n -- System halted$");
}

// One 4 KiB page of a 2 MiB mapping changes; the mapping is split once and
// the other 511 pages keep translation and attributes.
TEST_F(IdentityMap, PageEncryptionSplitsTheTwoMegabytePageOnce) {
  memory_encryption_mask = uint64_t{1} << 47;
  identity_map.page_flag = memory_encryption_mask | identity_leaf_flags;
  identity_map.kernpg_flag = memory_encryption_mask | identity_table_flags;
  // The encryption bit must not count as part of an address, or following an encrypted table entry
  // would lead to the wrong page.
  physical_address_mask = 0xfffffffffffff & ~memory_encryption_mask;
  ASSERT_EQ(kernel_ident_mapping_init(&identity_map, top_level_table, 2 * GiB, 2 * GiB + 2 * MiB), 0);
  const uint64_t used = identity_map_pool.used;
  // Page 37 of the 512, at an offset that is not page-aligned: the change must apply to the whole
  // page around the address.
  const uint64_t target = 2 * GiB + 37 * page_size_4k + 0x123;
  const size_t cr3_writes = fake_cpu().cr3_writes.size();

  ASSERT_EQ(set_page_decrypted(target), 0);
  // The split takes one page, a table of 512 entries of 4 KiB.
  EXPECT_EQ(identity_map_pool.used, used + page_size_4k);
  EXPECT_GT(fake_cpu().cr3_writes.size(), cr3_writes) << "translations flushed";
  EXPECT_EQ(fake_cpu().fences, 1u);
  // 4096 bytes in 64-byte cache lines make 64 flushes, from the start of page 37 to the last line
  // before page 38.
  ASSERT_EQ(fake_cpu().flushed_lines.size(), 64u);
  EXPECT_EQ(fake_cpu().flushed_lines.front(), 2 * GiB + 37 * page_size_4k);
  EXPECT_EQ(fake_cpu().flushed_lines.back(), 2 * GiB + 38 * page_size_4k - 64);

  // Entries now carry the encryption bit, so the walker gets an address mask without it.
  const uint64_t bits = page_walk_address_bits & ~memory_encryption_mask;
  for (uint64_t i = 0; i < 512; ++i) {
    const page_walk_result r = page_walk(top_level_table, 2 * GiB + i * page_size_4k, false, bits);
    ASSERT_TRUE(r.present);
    EXPECT_EQ(r.page_size, page_size_4k);
    EXPECT_EQ(r.leaf & ~memory_encryption_mask & ~0xfffull, 2 * GiB + i * page_size_4k);
    // Bit 7 marks a large page in a directory entry but selects a memory type in a 4 KiB entry, so
    // the split must clear it.
    const uint64_t flags = identity_leaf_flags & ~pte_large;
    EXPECT_EQ(r.leaf & 0xfff, flags);
    // Page 37 alone has lost the encryption bit.
    EXPECT_EQ((r.leaf & memory_encryption_mask) != 0, i != 37) << i;
  }

  // Both calls meet a mapping that is already split. They change their entries in the existing
  // table, and pool use stays at one extra page.
  ASSERT_EQ(set_page_non_present(2 * GiB + 2 * page_size_4k), 0);
  ASSERT_EQ(set_page_encrypted(target), 0);
  EXPECT_EQ(identity_map_pool.used, used + page_size_4k) << "split only once";
  EXPECT_FALSE(page_walk(top_level_table, 2 * GiB + 2 * page_size_4k, false, bits).present);
  EXPECT_TRUE(page_walk(top_level_table, 2 * GiB + 3 * page_size_4k, false, bits).present);
  EXPECT_TRUE(page_walk(top_level_table, target, false, bits).leaf & memory_encryption_mask);
}

TEST_F(IdentityMap, PageEncryptionFailures) {
  ASSERT_EQ(kernel_ident_mapping_init(&identity_map, top_level_table, 2 * GiB, 2 * GiB + 2 * MiB), 0);
  EXPECT_EQ(set_page_non_present(9 * GiB), -12) << "not mapped at all";
  // Leaves no free page, so the split fails. The large mapping must still be in place afterwards,
  // not half replaced.
  identity_map_pool.size = identity_map_pool.used;
  EXPECT_EQ(set_page_non_present(2 * GiB), -12) << "no page for the split";
  EXPECT_TRUE(page_walk(top_level_table, 2 * GiB, false).present);
}

// The initial map, on the tables the 32-bit entry leaves in the image's
// page-table area and on a loader's tables.
class InitialIdentityMap : public IdentityMap {
 protected:
  void SetUp() override {
    IdentityMap::SetUp();
    memset(page_table_area, 0, page_table_area_size);
    memset(&record, 0, sizeof record);
    command_line = "console=ttyS0 nokaslr";
    // The record holds the 64-bit address in two 32-bit halves, and host addresses need the upper
    // one.
    record.hdr.cmd_line_ptr = static_cast<uint32_t>(addr(command_line.c_str()));
    record.ext_cmd_line_ptr = static_cast<uint32_t>(addr(command_line.c_str()) >> 32);
    // Two setup_data nodes in a 2 MiB region of their own.
    chain = static_cast<uint8_t*>(aligned_alloc(2 * MiB, 4 * MiB));
    memset(chain, 0, 4 * MiB);
    auto* first = reinterpret_cast<setup_data*>(chain + 0x1000);
    // The 16-byte header ends at 2 MiB + 0x2000. With 2 MiB of data the last byte is at 4 MiB +
    // 0x1fff, so the chain reaches into a third 2 MiB region, past the allocated block.
    auto* second = reinterpret_cast<setup_data*>(chain + 2 * MiB + 0x1ff0);  // straddles into the next region
    first->next = addr(second);
    first->type = setup_data_e820_extension;
    first->len = 40;
    second->next = 0;
    second->type = setup_data_pci_rom;
    second->len = 2 * MiB;
    record.hdr.setup_data = addr(first);
  }
  void TearDown() override {
    free(chain);
    IdentityMap::TearDown();
  }

  // The six pages the 32-bit entry builds: 4 GiB in 2 MiB pages.
  void build_entry32_tables() {
    auto* p = reinterpret_cast<uint64_t*>(page_table_area);
    auto page = [&](int i) { return p + i * 512; };
    // Page 0 is the PML4, page 1 the PDPT, and pages 2 to 5 are the four page directories of 1 GiB
    // each.
    page(0)[0] = addr(page(1)) | 7;
    for (int i = 0; i < 4; ++i) page(1)[i] = addr(page(2 + i)) | 7;
    // The four directories are contiguous, so one index runs through them all: 4 * 512 = 2048
    // entries of 2 MiB make 4 GiB.
    for (uint64_t i = 0; i < 2048; ++i) page(2)[i] = (i * 2 * MiB) | 0x183;
  }

  bool image_mapped(const uint64_t* top) const {
    // Rounds outwards to 2 MiB, the head down and the end up, to match the page size of the map.
    const uint64_t head = addr(_head) & ~(2 * MiB - 1);
    const uint64_t end = (addr(image_memory_end) + 2 * MiB - 1) & ~(2 * MiB - 1);
    return identity_mapped(top, head, end, level5());
  }
  // Checks one address; the level count follows the current paging_mode.
  bool mapped(const uint64_t* top, uint64_t a) const { return page_walk(top, a, level5()).present; }

  boot_parameter_record record;
  std::string command_line;
  uint8_t* chain = nullptr;
};

TEST_F(InitialIdentityMap, KeepsTheTablesOfThe32BitEntry) {
  for (bool five : {false, true}) {
    SCOPED_TRACE(five ? "5-level" : "4-level");
    memset(page_table_area, 0x5a, page_table_area_size);  // the pool part must be cleared
    memset(page_table_area, 0, 6 * page_size_4k);
    build_entry32_tables();
    // Under 5-level paging a PML5 elsewhere leads to the same PML4.
    host_pages pml5(1);
    paging_mode = five ? paging_mode_5_level : paging_mode_4_level;
    if (five) {
      pml5.page(0)[0] = addr(page_table_area) | 7;
      fake_cpu().cr3 = addr(pml5.page(0));
    } else {
      fake_cpu().cr3 = addr(page_table_area);
    }
    // A copy from before the call, for the entry-by-entry comparison below.
    std::vector<uint8_t> six(page_table_area, page_table_area + 6 * page_size_4k);

    build_initial_identity_map(&record);

    const uint64_t* top = reinterpret_cast<const uint64_t*>(fake_cpu().cr3);
    EXPECT_EQ(top, top_level_table);
    EXPECT_EQ(fake_cpu().cr3, five ? addr(pml5.page(0)) : addr(page_table_area));
    EXPECT_EQ(identity_map_pool.base, addr(page_table_area) + 6 * page_size_4k);
    // 26 pages of 4 KiB, starting right after the six that are in use.
    EXPECT_EQ(identity_map_pool.size, 0x1a000u);
    EXPECT_EQ(active_boot_record, &record);
    EXPECT_TRUE(identity_mapped(top, 0, 4 * GiB, five)) << "the low 4 GiB stay mapped";
    // Entries may be added (for what lies above 4 GiB), none is changed.
    const auto* before = reinterpret_cast<const uint64_t*>(six.data());
    const auto* after = reinterpret_cast<const uint64_t*>(page_table_area);
    for (size_t i = 0; i < 6 * 512; ++i)
      if (before[i] != 0 && after[i] != before[i]) ADD_FAILURE() << "entry " << i << " changed";
    EXPECT_TRUE(image_mapped(top));
    EXPECT_TRUE(mapped(top, addr(&record)));
    // The map must cover 2048 bytes from the start of the command line, although this string is
    // much shorter.
    EXPECT_TRUE(mapped(top, addr(command_line.c_str()) + 2047));
    // Three 2 MiB regions: the first node, the second node's header, and the end of its data.
    EXPECT_TRUE(identity_mapped(top, addr(chain), addr(chain) + 4 * MiB + 2 * MiB, five));
    EXPECT_EQ(identity_map.page_flag, identity_leaf_flags);
    EXPECT_EQ(identity_map.kernpg_flag, identity_table_flags);
  }
}

// From a loader's tables: a fresh top table from the area maps only the
// image, the record, the command line and the setup_data chain; it is
// loaded before the chain is walked, so that faults on the chain land in
// the table in use.
TEST_F(InitialIdentityMap, StartsAFreshTableOverALoadersTables) {
  for (bool five : {false, true}) {
    SCOPED_TRACE(five ? "5-level" : "4-level");
    paging_mode = five ? paging_mode_5_level : paging_mode_4_level;
    host_pages loader(1);
    // The one entry leads to 0x12345000 and not to the page-table area, so the tables do not pass
    // for those of the 32-bit entry in either paging mode.
    loader.page(0)[0] = 0x12345000 | 0x23;
    fake_cpu().cr3 = addr(loader.page(0));
    // Cleared for each pass, since the count of CR3 loads is checked below.
    fake_cpu().cr3_writes.clear();
    memset(page_table_area, 0x5a, page_table_area_size);

    bool checked_at_load = false;
    // Runs at the moment of the load and so sees the new table before the chain is added. The
    // chain has 2 MiB regions of its own, so mapping the other data does not cover it by accident.
    fake_cpu().on_cr3_write = [&](uint64_t cr3) {
      if (checked_at_load) return;
      checked_at_load = true;
      const auto* top = reinterpret_cast<const uint64_t*>(cr3);
      EXPECT_TRUE(image_mapped(top));
      EXPECT_TRUE(mapped(top, addr(&record)));
      EXPECT_TRUE(mapped(top, addr(command_line.c_str())));
      EXPECT_FALSE(mapped(top, addr(chain))) << "the chain is walked after the load";
    };
    build_initial_identity_map(&record);
    // The callback refers to locals of this pass and must be gone before they are.
    fake_cpu().on_cr3_write = nullptr;

    EXPECT_TRUE(checked_at_load);
    ASSERT_EQ(fake_cpu().cr3_writes.size(), 1u);
    EXPECT_EQ(top_level_table, reinterpret_cast<uint64_t*>(page_table_area));
    EXPECT_EQ(fake_cpu().cr3, addr(page_table_area));
    EXPECT_EQ(identity_map_pool.base, addr(page_table_area));
    EXPECT_EQ(identity_map_pool.size, page_table_area_size);
    EXPECT_EQ(loader.page(0)[0], 0x12345000u | 0x23) << "the loader's tables are not touched";
    const uint64_t* top = top_level_table;
    EXPECT_TRUE(image_mapped(top));
    EXPECT_TRUE(mapped(top, addr(&record) + sizeof record - 1));
    EXPECT_TRUE(mapped(top, addr(command_line.c_str()) + 2047));
    EXPECT_TRUE(mapped(top, addr(chain) + 0x1000));
    EXPECT_TRUE(mapped(top, addr(chain) + 4 * MiB + 0x1fff)) << "the second node's data";
    EXPECT_FALSE(mapped(top, 3 * GiB)) << "the rest comes through faults";
    EXPECT_FALSE(mapped(top, 0)) << "with a command line, the first 2 MiB are not needed";
  }
}

// A loader's chain that loops back to its first node: both nodes are
// mapped and the walk ends.
TEST_F(InitialIdentityMap, MapsALoopingChainAndGoesOn) {
  // Closes the loop: the second node now points back to the first instead of ending the chain with
  // 0.
  reinterpret_cast<setup_data*>(chain + 2 * MiB + 0x1ff0)->next = addr(chain + 0x1000);
  host_pages loader(1);
  fake_cpu().cr3 = addr(loader.page(0));
  build_initial_identity_map(&record);
  EXPECT_TRUE(mapped(top_level_table, addr(chain) + 0x1000));
  EXPECT_TRUE(mapped(top_level_table, addr(chain) + 4 * MiB + 0x1fff)) << "the second node's data";
}

TEST_F(InitialIdentityMap, WithoutACommandLineMapsTheFirstTwoMegabytes) {
  // Both halves must be zero for the address to be zero, which stands for no command line.
  record.hdr.cmd_line_ptr = 0;
  record.ext_cmd_line_ptr = 0;
  host_pages loader(1);
  fake_cpu().cr3 = addr(loader.page(0));
  build_initial_identity_map(&record);
  EXPECT_TRUE(identity_mapped(top_level_table, 0, 2 * MiB, false));
  EXPECT_FALSE(mapped(top_level_table, 2 * MiB));
}

}  // namespace
