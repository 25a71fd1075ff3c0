// Randomized placement on the fake machine: the option scan, the memory
// maps (e820 and EFI), the ranges kept clear, the slot table with the
// 1 GiB pages kept for later, the warnings, and a seeded property run
// against an independent enumeration of every allowed address.
#include "random_placement.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "command_line_fixture.h"
#include "efi_tables.h"
#include "fake_hardware.h"
#include "placement_state.h"
#include "setup_data.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
// Aligned and below 512 MiB, so it is also the lowest address a placement may take.
constexpr uint64_t load_address = 16 * MiB;
// 32 steps of 2 MiB. A free stretch of exactly this size holds one slot, which many of the cases
// below rely on.
constexpr uint64_t image_size = 64 * MiB;
// The payload lies inside the load window; the window ends at load + init_size.
constexpr uint64_t payload = load_address + 8 * MiB;
// The window ends at 112 MiB. The 8 MiB between the load address and the payload are too small for
// the image, so 112 MiB is the lowest slot the tests can get.
constexpr uint32_t init_size = 96 * MiB;

// The transcript holds two newlines before and after each message. Messages that carry a newline
// of their own therefore end in three.
const std::string nokaslr_warning = "\n\nKASLR disabled: 'nokaslr' on cmdline.\n\n";
const std::string invalid_warning = "\n\nInvalid physical address chosen!\n\n\n";
const std::string disabled_warning = "\n\nPhysical KASLR disabled: no suitable memory region!\n\n";
const std::string repeated_warning = "\n\nRepeatedly set hugeTLB page size of 1G!\n\n\n";

// Drops the volatile so that memcpy can fill fake memory. The tests register the region with
// fake_memory_region before they write through this.
uint8_t* mem(uint64_t address) {
  return const_cast<uint8_t*>(static_cast<volatile uint8_t*>(hw_fixed_memory(address, 1)));
}

// The fake machine and placement are globals, and slots add up from one run to the next. Tests
// that place repeatedly therefore call fresh() before each round.
class RandomPlacement : public testing::Test {
 protected:
  void SetUp() override { fresh(); }

  void fresh() {
    fake_hardware_reset();
    reset_placement_state();
    // Leaf 0 names 1 as the highest leaf, and leaf 1 below leaves the RDRAND bit clear. The
    // time-stamp counter is then the one source that a test varies to get another random value.
    fake_cpuid_set(0, 0, {1, 0, 0, 0});
    fake_cpuid_set(1, 0, {0, 0, 0, 1u << 4});  // a time-stamp counter
    // BIOS areas without a root pointer.
    fake_memory_region(0x400, 0x100);
    fake_memory_region(0xe0000, 0x21000);
  }

  // What one run left behind: both addresses, and the console text written during that run alone.
  struct outcome {
    uint64_t output;
    uint64_t virtual_address;
    std::string transcript;
  };

  // Runs the placement for line (null: no command line) with record
  // prepared by setup; tsc varies the random value.
  template <typename Setup>
  outcome place(const char* cmdline, Setup setup, uint64_t tsc = 1) {
    // Lives until place returns, so whatever a test wants from the record has to be copied out
    // before then, as loadflags is.
    command_line_fixture line(cmdline);
    line.record.hdr.init_size = init_size;
    // Comes after init_size is set, so a test may override anything in the record.
    setup(line.record);
    fake_cpu().tsc = tsc;
    uint64_t output = load_address;
    uint64_t virtual_address = kernel_default_virtual_address;
    // The transcript keeps growing, so its length is noted first and the earlier text is cut off
    // in the result.
    const size_t before = fake_console_transcript().size();
    // The payload is passed as a bare address: the placement computes a range from it and does not
    // read its bytes. The 1 MiB input size is ignored by the callee.
    choose_random_placement(reinterpret_cast<const uint8_t*>(payload), 1 * MiB, &output, image_size, &virtual_address);
    loadflags_ = line.record.hdr.loadflags;
    return {output, virtual_address, fake_console_transcript().substr(before)};
  }

  static auto e820(std::vector<e820_entry> entries) {
    // Captures the entries by value, because the parameter is gone by the time place calls the
    // returned function.
    return [entries](boot_parameter_record& r) {
      r.e820_entries = static_cast<uint8_t>(entries.size());
      for (size_t i = 0; i < entries.size(); ++i) r.e820_table[i] = entries[i];
    };
  }

  uint8_t loadflags_ = 0;
};

TEST_F(RandomPlacement, NokaslrKeepsBoth) {
  const outcome o = place("quiet nokaslr", e820({{0, 8 * GiB, 1}}));
  EXPECT_EQ(o.output, load_address);
  EXPECT_EQ(o.virtual_address, kernel_default_virtual_address);
  EXPECT_EQ(o.transcript, nokaslr_warning);
  EXPECT_EQ(loadflags_ & loadflags_randomized, 0);
  // The flag has to match as a whole word; a longer option that begins with it leaves
  // randomization on.
  EXPECT_NE(place("nokaslrx", e820({{0, 8 * GiB, 1}})).transcript, nokaslr_warning);
}

// Placements stay inside what the options leave, over many random values.
TEST_F(RandomPlacement, OptionsLimitAndReserve) {
  // Several rows show where reading stops: "--" and "mem=0" end the whole scan, while "exactmap"
  // and the unreadable "x" end only their own argument. Five reservations in one argument set
  // too_many; spread over three arguments the fifth is skipped and the flag stays clear.
  const struct {
    const char* cmdline;
    uint64_t limit;                      // expected memory limit
    std::vector<memory_range> reserved;  // expected memmap reservations
    bool too_many;
    std::string warnings;  // besides the placement's own
  } cases[] = {
      {"", 1ull << 46, {}, false, ""},
      {"mem=1G", GiB, {}, false, ""},
      {"mem=nopentium", 1ull << 46, {}, false, ""},
      {"mem mem=", 1ull << 46, {}, false, ""},
      {"mem=0 memmap=4G", 1ull << 46, {}, false, ""},
      {"-- mem=1G", 1ull << 46, {}, false, ""},
      {"memmap=64M$0x40000000", 1ull << 46, {{GiB, 64 * MiB}}, false, ""},
      {"memmap=64M#0x40000000,32M!2G", 1ull << 46, {{GiB, 64 * MiB}, {2 * GiB, 32 * MiB}}, false, ""},
      {"memmap=4G", 4 * GiB, {}, false, ""},
      {"memmap=2G$0", 2 * GiB, {}, false, ""},
      {"memmap=64M@0x40000000", 1ull << 46, {}, false, ""},
      {"memmap=exactmap,2G", 1ull << 46, {}, false, ""},
      {"memmap=x,2G", 1ull << 46, {}, false, ""},
      {"mem=6G memmap=3G", 3 * GiB, {}, false, ""},
      {"memmap=1M$2G,1M$3G,1M$4G,1M$5G",
       1ull << 46,
       {{2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}, {5 * GiB, MiB}},
       false,
       ""},
      {"memmap=1M$2G,1M$3G,1M$4G,1M$5G,1M$6G",
       1ull << 46,
       {{2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}, {5 * GiB, MiB}},
       true,
       ""},
      {"memmap=1M$2G,1M$3G memmap=1M$4G,1M$5G memmap=1M$6G",
       1ull << 46,
       {{2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}, {5 * GiB, MiB}},
       false,
       ""},
      {"hugepagesz=1G hugepagesz=1G", 1ull << 46, {}, false, repeated_warning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    // A wrong slot could escape a single draw, so each line is tried with 39 counter values.
    for (uint64_t tsc = 1; tsc < 40; ++tsc) {
      fresh();
      const outcome o = place(c.cmdline, e820({{0, 640 * 1024, 1}, {MiB, 8 * GiB - MiB, 1}}), tsc * 0x9e3779b9);
      EXPECT_EQ(placement.memory_limit, c.limit);
      EXPECT_EQ(placement.memmap_too_many, c.too_many);
      ASSERT_EQ(placement.memmap_regions, c.reserved.size());
      for (size_t i = 0; i < c.reserved.size(); ++i) {
        EXPECT_EQ(placement.avoided[avoided_memmap + i].start, c.reserved[i].start);
        EXPECT_EQ(placement.avoided[avoided_memmap + i].size, c.reserved[i].size);
      }
      EXPECT_EQ(loadflags_ & loadflags_randomized, loadflags_randomized);
      // The overflow is noticed before any map is walked, so only the final warning appears,
      // without the one about an invalid address.
      if (c.too_many) {
        EXPECT_EQ(o.transcript, c.warnings + disabled_warning);
        EXPECT_EQ(o.output, load_address);
      } else {
        // An empty transcript also proves that a slot was found; the address checks below would
        // mean nothing for a kept load address.
        ASSERT_EQ(o.transcript, c.warnings);
        EXPECT_EQ(o.output % (2 * MiB), 0u);
        EXPECT_GE(o.output, load_address);
        EXPECT_LE(o.output + image_size, c.limit);
        EXPECT_GE(o.output, load_address + init_size) << "clear of the payload's window";
        // Half-open ranges: the image may end exactly where a reservation starts, or start where
        // it ends.
        for (const memory_range& r : c.reserved)
          EXPECT_TRUE(o.output >= r.start + r.size || o.output + image_size <= r.start);
      }
      EXPECT_EQ(o.virtual_address % (2 * MiB), 0u);
      EXPECT_GE(o.virtual_address, 16 * MiB);
      // The bound can be met exactly: the last virtual slot is 960 MiB, and the image then ends at
      // 1 GiB.
      EXPECT_LE(o.virtual_address + image_size, GiB);
    }
  }
}

TEST_F(RandomPlacement, SlotCountOfARegion) {
  // (100 - 66) / 2 + 1 = 18 starts. Index 17 lies 34 MiB above the first, where the image ends
  // exactly at the region's end; index 18 is past the total and gives 0.
  store_slot_span({256 * MiB, 100 * MiB}, 66 * MiB);
  EXPECT_EQ(placement.slot_total, 18u);
  ASSERT_EQ(placement.span_count, 1u);
  EXPECT_EQ(placement.spans[0].address, 256 * MiB);
  EXPECT_EQ(placement_slot_address(17), 256 * MiB + 34 * MiB);
  EXPECT_EQ(placement_slot_address(18), 0u);
}

// hugepagesz=1G hugepages=2: the first two whole gigabytes are kept.
TEST_F(RandomPlacement, GigabytesKeptForHugePages) {
  // The 512 MiB head and tail hold (512 - 64) / 2 + 1 = 225 slots each. In the row without a whole
  // gigabyte, the start rounds up and the end rounds down to 2 GiB, so nothing is kept and the
  // count stays 1. In the last row the 32 MiB head cannot hold the image, and the gigabyte after
  // it is kept.
  const struct {
    const char* name;
    uint64_t keep;
    std::vector<memory_range> regions;
    std::vector<slot_span> spans;
    uint64_t left;
  } cases[] = {
      {"none to keep", 0, {{512 * MiB, 2 * GiB}}, {{512 * MiB, (2 * GiB - image_size) / (2 * MiB) + 1}}, 0},
      {"head, two gigabytes, tail",
       2,
       {{512 * MiB, 3 * GiB}},
       {{512 * MiB, (512 * MiB - image_size) / (2 * MiB) + 1}, {3 * GiB, (512 * MiB - image_size) / (2 * MiB) + 1}},
       0},
      {"more gigabytes than kept: the rest joins the tail",
       1,
       {{GiB, 3 * GiB}},
       {{2 * GiB, (2 * GiB - image_size) / (2 * MiB) + 1}},
       0},
      {"kept across two regions",
       2,
       {{GiB, GiB}, {4 * GiB, 2 * GiB}},
       {{5 * GiB, (GiB - image_size) / (2 * MiB) + 1}},
       0},
      {"no whole gigabyte", 1, {{GiB + 2 * MiB, GiB}}, {{GiB + 2 * MiB, (GiB - image_size) / (2 * MiB) + 1}}, 1},
      {"head too small", 1, {{GiB - 32 * MiB, GiB + 32 * MiB}}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting placement is enough here, since store_slot_span uses no other state. It must come
    // before the keep count is set, which it would clear.
    reset_placement_state();
    placement.gigantic_pages_to_keep = c.keep;
    // Regions are stored in order and share one keep count, so a page not satisfied by the first
    // region is taken from the next.
    for (const memory_range& r : c.regions) store_slot_span(r, image_size);
    ASSERT_EQ(placement.span_count, c.spans.size());
    for (size_t i = 0; i < c.spans.size(); ++i) {
      EXPECT_EQ(placement.spans[i].address, c.spans[i].address) << i;
      EXPECT_EQ(placement.spans[i].slots, c.spans[i].slots) << i;
    }
    EXPECT_EQ(placement.gigantic_pages_to_keep, c.left);
  }
  // Through the option scan.
  fresh();
  for (uint64_t tsc = 1; tsc < 60; ++tsc) {
    fresh();
    const outcome o = place("hugepagesz=1G hugepages=2", e820({{0, 4 * GiB, 1}}), tsc * 0x51ed27);
    // The first free piece runs from 112 MiB to 4 GiB. Its whole gigabytes are [1, 4) GiB, of
    // which the first two are kept, leaving the parts below 1 GiB and from 3 GiB.
    EXPECT_TRUE(o.output + image_size <= GiB || o.output >= 3 * GiB) << std::hex << o.output;
  }
  fresh();
  place("hugepagesz=2M hugepages=2", e820({{0, 4 * GiB, 1}}));
  EXPECT_EQ(placement.gigantic_pages_to_keep, 0u) << "2 MiB pages keep nothing";
}

TEST_F(RandomPlacement, NoUsableRamAboveTheMinimum) {
  // The usable memory ends at 16 MiB, exactly the minimum, and everything above it is type 2. No
  // slot is stored, so both warnings appear, while the virtual address is still drawn.
  const outcome o = place("", e820({{0, 640 * 1024, 1}, {MiB, 15 * MiB, 1}, {16 * MiB, 4 * GiB, 2}}));
  EXPECT_EQ(o.transcript, invalid_warning + disabled_warning);
  EXPECT_EQ(o.output, load_address);
  EXPECT_EQ(loadflags_ & loadflags_randomized, loadflags_randomized);
  EXPECT_EQ(o.virtual_address % (2 * MiB), 0u);
}

// A region that begins below the minimum ends where it ends: memory
// beyond it is not RAM.
TEST_F(RandomPlacement, RegionBelowTheMinimumKeepsItsOwnEnd) {
  for (uint64_t tsc = 1; tsc < 40; ++tsc) {
    fresh();
    const outcome o = place("", e820({{MiB, 200 * MiB, 1}}), tsc * 0x2545f491);
    EXPECT_EQ(o.transcript, "");
    // The region is [1, 201) MiB. An end computed from the start raised to 16 MiB would be 216
    // MiB, and some draws would then exceed this bound.
    EXPECT_LE(o.output + image_size, 201 * MiB);
  }
  // Free memory is [112, 201) MiB, so (89 - 64) / 2 + 1 = 13 slots, with the odd megabyte lost to
  // the division.
  EXPECT_EQ(placement.slot_total, (200 * MiB - (load_address + init_size) + MiB - image_size) / (2 * MiB) + 1);
}

TEST_F(RandomPlacement, E820EntriesBeyondTheTableAreNotRead) {
  // Behind the 128 entries lies a usable-looking entry; 200 entries claimed.
  const outcome o = place("", [](boot_parameter_record& r) {
    r.e820_entries = 200;
    // Every real entry is made unusable, so a slot could come only from the entry behind the
    // table.
    for (auto& e : r.e820_table) e = {0, 0, 2};
    const e820_entry beyond{GiB, GiB, 1};
    std::memcpy(r.unused_cd0, &beyond, sizeof beyond);
  });
  // Had entry 129 been read, its gigabyte of RAM would have given a placement at 1 GiB or above.
  EXPECT_EQ(o.output, load_address);
  EXPECT_EQ(o.transcript, invalid_warning + disabled_warning);
}

// The EFI map: conventional and unaccepted memory, the more-reliable
// filter, specific-purpose memory, and descriptor sizes.
TEST_F(RandomPlacement, EfiMap) {
  constexpr uint64_t map = 0x7d000000;
  struct descriptor {
    uint32_t type;
    uint64_t start, pages, attribute;
  };
  // Conventional memory of exactly image_size, 16384 pages, at a whole gigabyte: it holds a single
  // slot, so the allowed addresses can be listed one by one.
  const auto slot_at = [](uint64_t gib) { return descriptor{7, gib * GiB, image_size / 4096, 0}; };
  // Type 4 is not usable in the first row. In the second, one more-reliable piece rules out its
  // ordinary neighbours. The 48-byte rows prove that the walk steps by the map's own descriptor
  // size, and the sizes below 40 must yield nothing.
  const struct {
    const char* name;
    uint32_t descriptor_size;
    std::vector<descriptor> descriptors;
    std::set<uint64_t> allowed;  // the only addresses that may be chosen; empty: none
  } cases[] = {
      {"conventional and unaccepted",
       48,
       {slot_at(1), {15, 2 * GiB, image_size / 4096, 0}, {4, 3 * GiB, 0x10000, 0}},
       {GiB, 2 * GiB}},
      {"one more-reliable piece", 48, {slot_at(1), {7, 2 * GiB, image_size / 4096, 1 << 16}, slot_at(3)}, {2 * GiB}},
      {"specific purpose", 40, {slot_at(1), {7, 2 * GiB, image_size / 4096, 1 << 18}}, {GiB}},
      {"descriptor size 0", 0, {slot_at(1)}, {}},
      {"descriptor size 39", 39, {slot_at(1)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint64_t tsc = 1; tsc < 20; ++tsc) {
      fresh();
      fake_memory_region(map, 0x1000);
      // A descriptor size of 0 still needs real spacing. The map size computed from it is then not
      // zero, so the map is rejected for its descriptor size and not for being empty.
      const uint32_t stride = c.descriptor_size ? c.descriptor_size : 48;
      for (size_t i = 0; i < c.descriptors.size(); ++i) {
        const descriptor& d = c.descriptors[i];
        uint8_t* p = mem(map + i * stride);
        // Fields go to their offsets in the EFI layout: type at 0, physical start at 8, pages at
        // 24, attribute at 32. The virtual start at 16 is not written.
        std::memcpy(p, &d.type, 4);
        std::memcpy(p + 8, &d.start, 8);
        std::memcpy(p + 24, &d.pages, 8);
        std::memcpy(p + 32, &d.attribute, 8);
      }
      const outcome o = place(
          "",
          [&](boot_parameter_record& r) {
            // The signature and a nonzero system table address mark the boot as EFI, which sends
            // the walk to this map instead of the e820 table.
            r.efi_info.efi_loader_signature = efi_loader_signature_64;
            set_efi_system_table_address(r.efi_info, 0x1000);
            set_efi_memory_map_address(r.efi_info, map);
            r.efi_info.efi_memdesc_size = c.descriptor_size;
            r.efi_info.efi_memmap_size = static_cast<uint32_t>(stride * c.descriptors.size());
            r.acpi_rsdp_addr = 0;
            r.e820_entries = 1;
            r.e820_table[0] = {0, 64 * GiB, 1};  // ignored under EFI
          },
          tsc * 0x9e3779b97f4a7c15);
      if (c.allowed.empty()) {
        // The e820 table offers 64 GiB, so a kept load address also shows that an EFI map without
        // usable memory does not fall back to it.
        EXPECT_EQ(o.output, load_address);
        EXPECT_EQ(o.transcript, invalid_warning + disabled_warning);
      } else {
        EXPECT_EQ(c.allowed.count(o.output), 1u) << std::hex << o.output;
        EXPECT_EQ(o.transcript, "");
      }
    }
  }
}

// Laid out in fake memory: a setup_data chain with a plain node and an
// indirect node whose block lies elsewhere.
TEST_F(RandomPlacement, SetupDataNodesAndBlocksAreAvoided) {
  constexpr uint64_t chain = 0x7c000000;
  fake_memory_region(chain, 0x100);
  // The chain's first node: 16 bytes of header and 16 of data, linked to the indirect node at
  // offset 0x80.
  setup_data plain{chain + 0x80, setup_data_pci_rom, 0x10};
  std::memcpy(mem(chain), &plain, sizeof plain);
  setup_data indirect{0, setup_data_indirect, sizeof(setup_indirect)};
  std::memcpy(mem(chain + 0x80), &indirect, sizeof indirect);
  // The block is 1 MiB long at 3 GiB + 5 MiB. It lies away from its node, so it is avoided only if
  // the node's contents are followed.
  const setup_indirect block{setup_data_e820_extension, 0, MiB, 3 * GiB + 5 * MiB};
  std::memcpy(mem(chain + 0x90), &block, sizeof block);
  // RAM: [chain - 64 MiB, chain + 64 MiB) around the plain node, and a
  // region around the block.
  const auto setup = [&](boot_parameter_record& r) {
    r.hdr.setup_data = chain;
    r.e820_entries = 2;
    r.e820_table[0] = {chain - 64 * MiB, 128 * MiB, 1};
    r.e820_table[1] = {3 * GiB, 2 * image_size, 1};
  };
  std::set<uint64_t> seen;
  for (uint64_t tsc = 1; tsc < 80; ++tsc) {
    fresh();
    // The reset in fresh() comes first, so the region and all three structures are laid out again
    // for every round.
    fake_memory_region(chain, 0x100);
    std::memcpy(mem(chain), &plain, sizeof plain);
    std::memcpy(mem(chain + 0x80), &indirect, sizeof indirect);
    std::memcpy(mem(chain + 0x90), &block, sizeof block);
    const outcome o = place("", setup, tsc * 0x2545f4914f6cdd1d);
    seen.insert(o.output);
  }
  // Below the node: only chain - 64 MiB; around the block: only above it.
  for (uint64_t a : seen) {
    // The gap below the node is exactly one image long, which allows a single slot. Above the
    // nodes the next aligned start leaves 62 MiB, too little.
    const bool below_node = a == chain - 64 * MiB;
    // The block ends at 3 GiB + 6 MiB, and the 5 MiB below it cannot hold the image.
    const bool above_block = a >= 3 * GiB + 6 * MiB && a + image_size <= 3 * GiB + 2 * image_size;
    EXPECT_TRUE(below_node || above_block) << std::hex << a;
  }
  // One slot below the node plus (128 - 6 - 64) / 2 + 1 = 30 above the block, 31 in all.
  EXPECT_EQ(placement.slot_total, 1 + (2 * image_size - 6 * MiB - image_size) / (2 * MiB) + 1);
}

// A chain that loops: the walk stops once it comes round again, yet the
// node it meets last before the chain returns (the only one in RAM) is
// still kept out of the slots.
TEST_F(RandomPlacement, NodeMetLateInALoopingChainIsAvoided) {
  constexpr uint64_t chain = 0x40000000;  // the other nodes, outside RAM
  constexpr uint64_t late = 0x7c000000;   // the last node of the loop, in RAM
  const struct {
    // A tail of 0 and a loop of 1 is a single node that points to itself. The other pairs vary
    // where the loop is entered and how long it is, so that stopping too early would miss the last
    // node.
    unsigned tail;  // nodes before the loop
    unsigned loop;  // nodes in it, the late one last
  } cases[] = {{0, 1}, {0, 2}, {1, 4}, {3, 9}, {5, 2}, {2, 31}, {40, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "tail " << c.tail << ", loop " << c.loop);
    fresh();
    const unsigned count = c.tail + c.loop;
    fake_memory_region(chain, count * 0x40);
    fake_memory_region(late, sizeof(setup_data) + 0x10);
    // Puts the last node of the loop in RAM and the others 0x40 bytes apart from chain on. The
    // last index is thus the one node that can affect the slots.
    const auto address = [&](unsigned i) { return i + 1 == count ? late : chain + i * 0x40; };
    fake_setup_data_chain(c.tail, c.loop, address, [](unsigned) { return setup_data_pci_rom; }, 0x10);
    // RAM: [late - 64 MiB, late + 64 MiB); with the late node avoided only
    // the slot below it is left.
    place("", [&](boot_parameter_record& r) {
      r.hdr.setup_data = address(0);
      r.e820_entries = 1;
      r.e820_table[0] = {late - 64 * MiB, 128 * MiB, 1};
    });
    // Were the late node missed, the 128 MiB would hold (128 - 64) / 2 + 1 = 33 slots instead of
    // 1.
    EXPECT_EQ(placement.slot_total, 1u);
    ASSERT_EQ(placement.span_count, 1u);
    EXPECT_EQ(placement.spans[0].address, late - 64 * MiB);
  }
}

// With immovable ranges, only their intersections with a region hold
// slots, in the ranges' order; the table's 100 entries end the walk.
TEST_F(RandomPlacement, ImmovableRangesClipRegions) {
  // choose_random_placement does not run in this test, so the limit is set by hand. With a limit
  // of 0 every piece would end at 0 and hold nothing.
  placement.memory_limit = 1ull << 46;
  active_boot_record = nullptr;
  command_line_fixture line(nullptr);
  immovable_ranges[0] = {3 * GiB, GiB};
  immovable_ranges[1] = {0, GiB + 32 * MiB};
  immovable_ranges[2] = {8 * GiB, GiB};
  placement.immovable_count = 3;
  // The region is [512 MiB, 4.5 GiB). It contains all of the first range, meets the second in [512
  // MiB, 1 GiB + 32 MiB) and misses the third. False means that the table still has room.
  EXPECT_FALSE(clip_memory_region({512 * MiB, 4 * GiB}, 16 * MiB, image_size));
  ASSERT_EQ(placement.span_count, 2u);
  // The higher address comes first, because spans follow the order of the ranges and not of the
  // addresses.
  EXPECT_EQ(placement.spans[0].address, 3 * GiB);
  EXPECT_EQ(placement.spans[0].slots, (GiB - image_size) / (2 * MiB) + 1);
  EXPECT_EQ(placement.spans[1].address, 512 * MiB);
  EXPECT_EQ(placement.spans[1].slots, (512 * MiB + 32 * MiB - image_size) / (2 * MiB) + 1);

  reset_placement_state();
  command_line_fixture again(nullptr);
  placement.memory_limit = 1ull << 46;
  // Each range is as long as the image and so gives one slot, except the one at 0, which the 16
  // MiB minimum cuts to 48 MiB. The remaining 149 are more than the 100 spans the table takes.
  for (unsigned i = 0; i < 150; ++i) immovable_ranges[i] = {i * 256 * MiB, image_size};
  placement.immovable_count = 150;
  EXPECT_TRUE(clip_memory_region({0, 64 * GiB}, 16 * MiB, image_size));
  EXPECT_EQ(placement.span_count, slot_span_capacity);
  EXPECT_EQ(placement.slot_total, slot_span_capacity);
}

// ---- Seeded property run ----

struct scenario {
  std::vector<e820_entry> map;
  std::vector<memory_range> avoided;  // ramdisk, reservations, nodes, blocks
  uint64_t limit;
};

// Every 2 MiB-aligned address the rules allow, enumerated independently.
std::vector<uint64_t> enumerate(const scenario& s, uint64_t minimum, const std::vector<memory_range>& immovable) {
  // A set, so an address reached through two entries counts once and the result comes out
  // ascending, ready for comparison and binary search.
  std::set<uint64_t> out;
  for (const e820_entry& e : s.map) {
    if (e.type != 1 || e.size == 0) continue;
    const uint64_t end = e.addr + e.size;
    for (uint64_t a = (std::max(e.addr, minimum) + 2 * MiB - 1) & ~(2 * MiB - 1); a + image_size <= end; a += 2 * MiB) {
      if (a + image_size > s.limit) break;
      // Without immovable ranges any address in RAM will do. With them, the whole image must lie
      // inside a single range.
      bool ok = immovable.empty();
      for (const memory_range& r : immovable)
        if (a >= r.start && a + image_size <= r.start + r.size) ok = true;
      for (const memory_range& r : s.avoided)
        if (r.size && a < r.start + r.size && r.start < a + image_size) ok = false;
      if (ok) out.insert(a);
    }
  }
  return {out.begin(), out.end()};
}

TEST_F(RandomPlacement, PropertyAgainstEnumeration) {
  // The fixed seed makes every run draw the same scenarios, so a failing round number can be
  // reproduced.
  std::mt19937_64 rng(0x5eed18);
  constexpr uint64_t chain = 0x7b000000;  // setup_data nodes live here (outside the maps)
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    fresh();
    fake_memory_region(chain, 0x1000);
    scenario s;
    s.limit = 1ull << 46;
    const auto pick = [&](uint64_t n) { return rng() % n; };
    const unsigned entries = 1 + pick(12);
    uint64_t at = pick(64) * MiB;
    for (unsigned i = 0; i < entries; ++i) {
      // The added pages, up to just under 16 MiB, leave most ends off a 2 MiB boundary and so
      // exercise the rounding.
      const uint64_t size = (1 + pick(1024)) * MiB + pick(4096) * 4096;
      // Three entries in four are usable RAM; the others get types 2 to 4.
      s.map.push_back({at, size, pick(4) ? 1u : static_cast<uint32_t>(2 + pick(3))});
      // The gap is 0 at least a third of the time, so entries often touch. Both the walk and the
      // enumeration still treat touching entries separately.
      at += size + pick(3) * pick(256) * MiB;
    }
    std::string cmdline;
    if (pick(2)) {
      const uint64_t mem = (256 + pick(8 * 1024)) * MiB;
      cmdline += "mem=" + std::to_string(mem >> 20) + "M ";
      s.limit = std::min(s.limit, mem);
    }
    // At most three, which stays below the four that fit, so the overflow of reservations cannot
    // occur here.
    const unsigned reservations = pick(4);
    for (unsigned i = 0; i < reservations; ++i) {
      // The start is at least 1 MiB, because a reservation at 0 would be read as a memory limit.
      const uint64_t start = (1 + pick(8 * 1024)) * MiB, size = (1 + pick(256)) * MiB;
      cmdline += "memmap=" + std::to_string(size >> 20) + "M$" + std::to_string(start) + " ";
      s.avoided.push_back({start, size});
    }
    const uint64_t ramdisk = pick(2) ? (32 + pick(4096)) * MiB + pick(512) * 4096 : 0;
    const uint64_t ramdisk_size = ramdisk ? (1 + pick(128)) * MiB : 0;
    if (ramdisk) s.avoided.push_back({ramdisk, ramdisk_size});
    // Up to three nodes; an indirect one names a block inside the maps.
    const unsigned nodes = pick(4);
    uint64_t first_node = 0;
    // Built from the last node to the first, so that first_node ends up as the head of the chain,
    // or 0 when there are no nodes.
    for (unsigned i = nodes; i-- > 0;) {
      const uint64_t node = chain + i * 0x100;
      const bool is_indirect = pick(2);
      setup_data header{i + 1 < nodes ? node + 0x100 : 0, is_indirect ? setup_data_indirect : setup_data_pci_rom,
                        is_indirect ? 24u : 8u};
      std::memcpy(mem(node), &header, sizeof header);
      if (is_indirect) {
        const setup_indirect block{1, 0, (1 + pick(64)) * MiB, (32 + pick(4096)) * MiB};
        std::memcpy(mem(node + 16), &block, sizeof block);
        s.avoided.push_back({block.addr, block.len});
      }
      // The node itself occupies its 16-byte header plus the data, in addition to any block it
      // names.
      s.avoided.push_back({node, 16 + header.len});
      first_node = node;
    }
    const uint64_t tsc = rng();
    const outcome o = place(
        cmdline.c_str(),
        [&](boot_parameter_record& r) {
          r.e820_entries = static_cast<uint8_t>(s.map.size());
          for (size_t i = 0; i < s.map.size(); ++i) r.e820_table[i] = s.map[i];
          set_initial_ramdisk_address(r, ramdisk);
          set_initial_ramdisk_size(r, ramdisk_size);
          r.hdr.setup_data = first_node;
        },
        tsc);
    // The payload's window is [24, 112) MiB in every run. The image at its old place must not be
    // overwritten, so the enumeration has to leave it out too.
    s.avoided.push_back({payload, load_address + init_size - payload});

    // Reads every slot back through its index, which checks the index arithmetic across spans and
    // not just the stored totals.
    std::vector<uint64_t> indexed;
    for (uint64_t r = 0; r < placement.slot_total; ++r) indexed.push_back(placement_slot_address(r));
    const std::set<uint64_t> distinct(indexed.begin(), indexed.end());
    // A repeated address would be drawn more often than others.
    ASSERT_EQ(distinct.size(), indexed.size()) << "every index a distinct address";
    const std::vector<uint64_t> expected = enumerate(s, load_address, {});
    // A full table may have dropped later memory. Then the stored slots can only be checked to be
    // a subset of the expected ones.
    if (placement.span_count < slot_span_capacity)
      EXPECT_EQ(std::vector<uint64_t>(distinct.begin(), distinct.end()), expected) << cmdline;
    else
      for (uint64_t a : distinct) EXPECT_TRUE(std::binary_search(expected.begin(), expected.end(), a));
    if (!expected.empty()) {
      EXPECT_TRUE(std::binary_search(expected.begin(), expected.end(), o.output)) << std::hex << o.output;
      EXPECT_EQ(o.transcript, "");
    } else {
      EXPECT_EQ(o.output, load_address);
    }
  }
}

// ---- Seeded property run over EFI maps, SRAT ranges and 1 GiB pages ----

struct efi_scenario {
  struct region {
    uint64_t start, end;
  };
  std::vector<region> usable;           // the descriptors the walk takes, in map order
  std::vector<memory_range> immovable;  // the SRAT's fixed ranges, in table order
  std::vector<memory_range> avoided;
  uint64_t limit;
  // Counts down across the pieces in the order they are met, so the expected result depends on the
  // order of usable and immovable.
  uint64_t huge_pages;  // 1 GiB pages to keep
};

// The free intervals of [start, end) outside every avoided range, ascending.
std::vector<std::pair<uint64_t, uint64_t>> free_intervals(uint64_t start, uint64_t end,
                                                          const std::vector<memory_range>& avoided) {
  std::vector<std::pair<uint64_t, uint64_t>> taken;
  for (const memory_range& r : avoided)
    if (r.size && r.start < end && r.start + r.size > start) taken.emplace_back(r.start, r.start + r.size);
  // Ordered by start, so a single sweep finds the gaps.
  std::sort(taken.begin(), taken.end());
  std::vector<std::pair<uint64_t, uint64_t>> out;
  uint64_t at = start;
  for (const auto& [s, e] : taken) {
    if (s > at) out.emplace_back(at, s);
    // The maximum matters when one range lies inside another: the inner one's end must not move
    // the sweep back.
    at = std::max(at, e);
  }
  if (at < end) out.emplace_back(at, end);
  return out;
}

// Every address the rules allow, enumerated independently: each usable
// descriptor cut to each immovable range (overlapping ones joined), to [minimum, limit) and around
// the avoided ranges; the first whole gigabytes of those pieces, in walk
// order, kept for the 1 GiB pages; 2 MiB-aligned starts in what is left.
std::vector<uint64_t> enumerate_efi(const efi_scenario& s, uint64_t minimum) {
  // Overlapping SRAT ranges cover their union (drawn only where the order
  // of the pieces does not matter: without 1 GiB pages to keep); disjoint
  // ones are taken in table order, as the walk takes them.
  std::vector<memory_range> sorted = s.immovable;
  std::sort(sorted.begin(), sorted.end(),
            [](const memory_range& x, const memory_range& y) { return x.start < y.start; });
  std::vector<memory_range> joined;
  for (const memory_range& r : sorted) {
    // Ranges that only touch stay apart, as the walk cuts to each range on its own and no image
    // may straddle two of them.
    if (!joined.empty() && r.start < joined.back().start + joined.back().size)
      joined.back().size = std::max(joined.back().start + joined.back().size, r.start + r.size) - joined.back().start;
    else
      joined.push_back(r);
  }
  // Nothing was joined, so the table order is restored. It decides which gigabytes are met first
  // and therefore kept.
  if (joined.size() == s.immovable.size()) joined = s.immovable;
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  for (const auto& region : s.usable) {
    std::vector<std::pair<uint64_t, uint64_t>> cut;
    if (joined.empty()) cut.emplace_back(region.start, region.end);
    for (const memory_range& r : joined)
      if (std::max(region.start, r.start) < std::min(region.end, r.start + r.size))
        cut.emplace_back(std::max(region.start, r.start), std::min(region.end, r.start + r.size));
    for (const auto& [start, end] : cut) {
      // Applies the minimum and the limit before the avoided ranges, and a piece emptied by them
      // is skipped.
      const uint64_t from = std::max(start, minimum), to = std::min(end, s.limit);
      if (from >= to) continue;
      for (auto [a, e] : free_intervals(from, to, s.avoided)) {
        // The start is aligned before the length is compared, since the rounding can cost up to 2
        // MiB and leave too little for the image.
        a = (a + 2 * MiB - 1) & ~(2 * MiB - 1);
        if (a < e && e - a >= image_size) pieces.emplace_back(a, e);
      }
    }
  }
  uint64_t keep = s.huge_pages;
  std::set<uint64_t> out;
  const auto slots = [&](uint64_t a, uint64_t e) {
    for (; a + image_size <= e; a += 2 * MiB) out.insert(a);
  };
  for (const auto& [a, e] : pieces) {
    // The whole gigabytes inside the piece are [gs, ge). For [512 MiB, 3.5 GiB) that is [1, 3)
    // GiB; a piece without one keeps its full length for slots.
    const uint64_t gs = (a + GiB - 1) & ~(GiB - 1), ge = e & ~(GiB - 1);
    if (keep == 0 || gs >= ge) {
      slots(a, e);
      continue;
    }
    const uint64_t kept = std::min(keep, (ge - gs) / GiB);
    keep -= kept;
    slots(a, gs);
    // Whatever was not kept joins the tail. When the head or tail is shorter than the image, the
    // loop in slots adds nothing.
    slots(gs + kept * GiB, e);
  }
  return {out.begin(), out.end()};
}

// An RSDP (revision 2) at tables, its XSDT, and an SRAT with the given
// memory-affinity structures (flags bit 0 enabled, bit 1 hot-pluggable).
void write_srat_tables(uint64_t tables, const std::vector<std::pair<memory_range, uint32_t>>& ranges) {
  uint8_t* rsdp = mem(tables);
  std::memcpy(rsdp, "RSD PTR ", 8);
  rsdp[15] = 2;
  const uint64_t xsdt = tables + 0x40, srat = tables + 0x100;
  std::memcpy(rsdp + 24, &xsdt, 8);
  uint8_t* x = mem(xsdt);
  std::memcpy(x, "XSDT", 4);
  // The 36-byte table header and one 8-byte entry, the address of the SRAT.
  const uint32_t xsdt_length = 36 + 8;
  std::memcpy(x + 4, &xsdt_length, 4);
  std::memcpy(x + 36, &srat, 8);
  uint8_t* t = mem(srat);
  std::memcpy(t, "SRAT", 4);
  // The SRAT's structures start at 48, after the 36-byte header and 12 reserved bytes, and take 40
  // bytes each. Two ranges make 128 bytes.
  const uint32_t length = static_cast<uint32_t>(48 + 40 * ranges.size());
  std::memcpy(t + 4, &length, 4);
  for (size_t i = 0; i < ranges.size(); ++i) {
    uint8_t* a = t + 48 + 40 * i;
    // Type 1 marks a memory-affinity structure, whose base lies at offset 8, length at 16 and
    // flags at 28.
    a[0] = 1;
    a[1] = 40;
    std::memcpy(a + 8, &ranges[i].first.start, 8);
    std::memcpy(a + 16, &ranges[i].first.size, 8);
    std::memcpy(a + 28, &ranges[i].second, 4);
  }
}

TEST_F(RandomPlacement, PropertyOverEfiMapsSratRangesAndHugePages) {
  std::mt19937_64 rng(0x5eed1812);
  constexpr uint64_t map = 0x7d000000, tables = 0x7c000000;
  constexpr uint64_t more_reliable = 1ull << 16, specific_purpose = 1ull << 18;
  // Conventional memory is repeated so that it is drawn three times as often as unaccepted memory.
  const uint32_t usable_types[] = {7, 7, 7, 15}, other_types[] = {0, 1, 2, 3, 4, 5, 9, 10, 11};
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    fresh();
    const auto pick = [&](uint64_t n) { return rng() % n; };
    // Between 40 and 64 bytes, so the walk has to step by the map's descriptor size.
    const uint32_t descriptor_size = 40 + 8 * static_cast<uint32_t>(pick(4));
    // One map in four gets 121 to 200 descriptors, enough to fill the 100 spans in some rounds;
    // the others have 1 to 40.
    const unsigned count = 1 + static_cast<unsigned>(pick(4) ? pick(40) : 120 + pick(80));
    fake_memory_region(map, count * descriptor_size);
    fake_memory_region(tables, 0x1000);

    efi_scenario s;
    s.limit = 1ull << 46;
    const bool reliable_round = pick(4) == 0;
    struct drawn {
      uint32_t type;
      uint64_t start, pages, attribute;
    };
    std::vector<drawn> descriptors;
    uint64_t at = pick(64) * MiB;
    bool any_reliable = false;
    for (unsigned i = 0; i < count; ++i) {
      // Large maps of small pieces, or a few pieces up to 6 GiB (whole
      // gigabytes for the 1 GiB pages).
      const uint64_t largest = count > 100 ? 96 : pick(2) ? 1024 : 6144;
      const uint64_t pages = ((1 + pick(largest)) * MiB + pick(4096) * 4096) / 4096;
      drawn d{pick(3) ? usable_types[pick(4)] : other_types[pick(9)], at, pages, 0xf};
      if (reliable_round && pick(3) == 0) d.attribute |= more_reliable;
      if (pick(8) == 0) d.attribute |= specific_purpose;
      // Counts descriptors of every type, as the walk's first pass does: even unusable memory with
      // this attribute switches the filter on.
      any_reliable = any_reliable || (d.attribute & more_reliable);
      descriptors.push_back(d);
      at += pages * 4096 + pick(3) * pick(256) * MiB;
    }
    for (unsigned i = 0; i < count; ++i) {
      const drawn& d = descriptors[i];
      uint8_t* p = mem(map + i * descriptor_size);
      std::memcpy(p, &d.type, 4);
      std::memcpy(p + 8, &d.start, 8);
      std::memcpy(p + 24, &d.pages, 8);
      std::memcpy(p + 32, &d.attribute, 8);
      // Restates the walk's three filters. It needs any_reliable from the full list, which is why
      // it runs in a second loop.
      const bool usable = (d.type == 7 || d.type == 15) && !(d.attribute & specific_purpose) &&
                          (!any_reliable || (d.attribute & more_reliable));
      if (usable) s.usable.push_back({d.start, d.start + d.pages * 4096});
    }

    std::string cmdline;
    if (pick(3) == 0) {
      s.huge_pages = 1 + pick(3);
      cmdline += "hugepagesz=1G hugepages=" + std::to_string(s.huge_pages) + " ";
    } else {
      s.huge_pages = 0;
    }
    std::vector<std::pair<memory_range, uint32_t>> srat;
    if (pick(2)) {
      // Disjoint ranges (as firmware lists them), not in address order;
      // or anywhere, overlapping ones included.
      const unsigned ranges = 1 + pick(4);
      // With gigabytes to keep, the order of the pieces matters and joined ranges would lose it,
      // so overlaps are drawn only without them.
      const bool disjoint = s.huge_pages || pick(2);
      uint64_t next = pick(at / MiB / 2 + 1) * MiB;
      std::vector<memory_range> drawn_ranges;
      for (unsigned i = 0; i < ranges; ++i) {
        if (!disjoint) next = pick(at / MiB + 1) * MiB;
        drawn_ranges.push_back({next, (64 + pick(4096)) * MiB});
        next += drawn_ranges.back().size + pick(2048) * MiB;
      }
      // Shuffled so that the ranges' order differs from address order, and a walk that sorted them
      // would keep other gigabytes.
      std::shuffle(drawn_ranges.begin(), drawn_ranges.end(), rng);
      for (const memory_range& r : drawn_ranges) {
        const uint32_t flags = pick(4) ? 1u : 3u;  // some hot-pluggable
        srat.emplace_back(r, flags);
        // Hot-pluggable ranges are written to the SRAT but not expected to be used. If all of them
        // are, no immovable range remains and the regions count whole, in the walk and here alike.
        if (!(flags & 2)) s.immovable.push_back(r);
      }
      write_srat_tables(tables, srat);
    }

    if (pick(3) == 0) {
      const uint64_t size = (256 + pick(8 * 1024)) * MiB;
      cmdline += "mem=" + std::to_string(size >> 20) + "M ";
      s.limit = size;
    }
    const unsigned reservations = pick(3);
    for (unsigned i = 0; i < reservations; ++i) {
      const uint64_t start = (1 + pick(8 * 1024)) * MiB, size = (1 + pick(256)) * MiB;
      cmdline += "memmap=" + std::to_string(size >> 20) + "M$" + std::to_string(start) + " ";
      s.avoided.push_back({start, size});
    }
    const uint64_t ramdisk = pick(2) ? (32 + pick(4096)) * MiB + pick(512) * 4096 : 0;
    const uint64_t ramdisk_size = ramdisk ? (1 + pick(128)) * MiB : 0;
    if (ramdisk) s.avoided.push_back({ramdisk, ramdisk_size});

    const outcome o = place(
        cmdline.c_str(),
        [&](boot_parameter_record& r) {
          r.efi_info.efi_loader_signature = efi_loader_signature_64;
          set_efi_system_table_address(r.efi_info, 0x1000);
          set_efi_memory_map_address(r.efi_info, map);
          r.efi_info.efi_memdesc_size = descriptor_size;
          r.efi_info.efi_memmap_size = count * descriptor_size;
          // Zero when no SRAT was drawn; the regions are then not clipped.
          r.acpi_rsdp_addr = srat.empty() ? 0 : tables;
          r.e820_entries = 1;
          r.e820_table[0] = {0, 64 * GiB, 1};  // ignored under EFI
          set_initial_ramdisk_address(r, ramdisk);
          set_initial_ramdisk_size(r, ramdisk_size);
        },
        rng());
    // Added after the run, but before the enumeration that needs it.
    s.avoided.push_back({payload, load_address + init_size - payload});

    std::vector<uint64_t> indexed;
    for (uint64_t r = 0; r < placement.slot_total; ++r) indexed.push_back(placement_slot_address(r));
    const std::set<uint64_t> distinct(indexed.begin(), indexed.end());
    ASSERT_EQ(distinct.size(), indexed.size()) << "every index a distinct address";
    const std::vector<uint64_t> expected = enumerate_efi(s, load_address);
    if (placement.span_count < slot_span_capacity)
      EXPECT_EQ(std::vector<uint64_t>(distinct.begin(), distinct.end()), expected) << cmdline;
    else
      for (uint64_t a : distinct) EXPECT_TRUE(std::binary_search(expected.begin(), expected.end(), a)) << cmdline;
    // Tests the stored slots, not the expected ones: with none stored, the load address has to be
    // kept.
    if (!distinct.empty()) {
      EXPECT_EQ(distinct.count(o.output), 1u) << std::hex << o.output;
      EXPECT_EQ(o.transcript, "");
    } else {
      EXPECT_EQ(o.output, load_address);
    }
  }
}

}  // namespace
