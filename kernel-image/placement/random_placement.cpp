/*
 * Chooses a random 2 MiB-aligned physical address and a random virtual address for the kernel
 * proper. First the address limit, the boot data ranges and the command line's limits and
 * reservations are collected. Then the usable regions of the EFI or e820 map are cut to the
 * immovable ranges, split around the avoided ranges, stripped of gigabytes kept for huge pages,
 * and stored as runs of slots, from which one random index picks. The steps share placement and
 * active_boot_record; limits must be set before a map is walked, and the counts need to start at
 * zero.
 */
#include "random_placement.h"

#include "boot_record.h"
#include "command_line.h"
#include "early_console.h"
#include "efi_tables.h"
#include "memory_routines.h"
#include "number_parsing.h"
#include "physical_reads.h"
#include "placement_state.h"
#include "random_boot_value.h"
#include "setup_data.h"
#include "setup_data_walk.h"

namespace {

constexpr uint64_t slot_size = 0x200000;           // 2 MiB
constexpr uint64_t gigabyte = 0x40000000;          // 1 GiB
constexpr uint64_t lowest_minimum = 512ull << 20;  // the minimum never lies above this
constexpr uint64_t limit_4_level = 1ull << 46;
constexpr uint64_t limit_5_level = 1ull << 52;
constexpr uint64_t address_top = ~uint64_t{0};

// EFI memory map descriptors.
constexpr uint64_t efi_descriptor_minimum = 40;
constexpr uint32_t efi_conventional_memory = 7;
constexpr uint32_t efi_unaccepted_memory = 15;
constexpr uint64_t efi_attribute_more_reliable = 1ull << 16;
constexpr uint64_t efi_attribute_specific_purpose = 1ull << 18;
constexpr uint64_t efi_page_size = 4096;
constexpr uint32_t e820_usable_ram = 1;

// The explicit pad puts physical_start at offset 8. The map's own descriptor size may be larger
// than these 40 bytes.
struct efi_descriptor {
  uint32_t type;
  uint32_t pad;
  uint64_t physical_start;
  uint64_t virtual_start;
  uint64_t pages;
  uint64_t attribute;
};
static_assert(sizeof(efi_descriptor) == efi_descriptor_minimum);

// Compares before adding: a sum past the top becomes the top instead of wrapping to a small
// address, which would make a huge range look empty.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > address_top - b ? address_top : a + b; }
uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }
uint64_t max_u64(uint64_t a, uint64_t b) { return a > b ? a : b; }
uint64_t range_end(const memory_range& r) { return saturating_add(r.start, r.size); }

// ---- Command-line options ----

void add_memory_limit(uint64_t size) {
  // Zero is no limit, and the limit can only fall, so of "mem=6G memmap=3G" the 3 GiB stays, in
  // either order.
  if (size && size < placement.memory_limit) placement.memory_limit = size;
}

// One "memmap=" value: comma-separated entries size[#$!]start, size@start
// or size alone.
void scan_memmap_value(char* value) {
  char* entry = value;
  while (entry) {
    char* next = const_cast<char*>(string_find_char(entry, ','));
    if (next) *next++ = '\0';
    // Ends the whole argument: in "exactmap,2G" the 2G is not read.
    if (string_compare(entry, "exactmap") == 0) return;
    const char* after = nullptr;
    const uint64_t size = parse_size_with_suffix(entry, &after);
    // No number was parsed, so the rest of the argument is dropped as well.
    if (after == entry) return;
    switch (*after) {
      case '#':
      case '$':
      case '!': {
        const uint64_t start = parse_size_with_suffix(after + 1, nullptr);
        // A reservation at address 0 counts as a limit: "2G$0" caps memory at 2 GiB and takes no
        // entry of avoided.
        if (start == 0) {
          add_memory_limit(size);
        } else {
          // The index stays within avoided: both the caller and the end of this loop check for
          // fewer than 4 stored regions, so it is at most 4 + 3 = 7.
          placement.avoided[avoided_memmap + placement.memmap_regions] = {start, size};
          ++placement.memmap_regions;
        }
        break;
      }
      case '@': break;
      default: add_memory_limit(size); break;
    }
    entry = next;
    // Checked only when another entry follows, so exactly four reservations pass; a fifth in the
    // same argument sets the flag that makes choose_physical give up.
    if (entry && placement.memmap_regions >= memmap_region_capacity) {
      placement.memmap_too_many = true;
      return;
    }
  }
}

void scan_huge_page_option(const char* name, const char* value) {
  if (string_compare(name, "hugepagesz") == 0) {
    if (parse_size_with_suffix(value, nullptr) == gigabyte) {
      if (placement.gigantic_page_size_named) console_warn("Repeatedly set hugeTLB page size of 1G!\n");
      placement.gigantic_page_size_named = true;
    } else {
      placement.gigantic_page_size_named = false;
    }
  } else if (string_compare(name, "hugepages") == 0) {
    // The count belongs to the page size named last: after "hugepagesz=2M" it is ignored, since
    // only 1 GiB pages affect the slots.
    if (placement.gigantic_page_size_named)
      placement.gigantic_pages_to_keep = parse_unsigned_auto_base(value, nullptr, 0);
  }
}

// Reads the options that limit or reserve memory from a copy of the line.
void scan_memory_options(uint64_t line_address) {
  const char* line = reinterpret_cast<const char*>(static_cast<uintptr_t>(line_address));
  // One byte less than the buffer, which leaves room for the NUL. The copy is needed because the
  // parsing writes NULs into the text.
  const size_t length = string_length_bounded(line, placement_command_line_capacity - 1);
  memory_copy(placement.command_line, line, length);
  placement.command_line[length] = '\0';

  char* args = skip_leading_space(placement.command_line);
  while (*args) {
    char* name = nullptr;
    char* value = nullptr;
    args = next_command_line_argument(args, &name, &value);
    if (!value) {
      if (string_compare(name, "--") == 0) break;
      continue;  // every option read here needs a value
    }
    if (string_compare(name, "memmap") == 0) {
      if (placement.memmap_regions < memmap_region_capacity) scan_memmap_value(value);
    } else if (string_find(name, "hugepages")) {
      scan_huge_page_option(name, value);
    } else if (string_compare(name, "mem") == 0) {
      if (string_compare(value, "nopentium") == 0) continue;
      const uint64_t size = parse_size_with_suffix(value, nullptr);
      // A zero or unreadable size ends the scan, so options after "mem=0" have no effect.
      if (size == 0) break;
      add_memory_limit(size);
    }
  }
}

// ---- The ranges the kernel must not overlap ----

void fill_avoided_ranges(const uint8_t* input, uint64_t load_address) {
  const boot_parameter_record& record = *active_boot_record;
  const uint64_t payload = reinterpret_cast<uintptr_t>(input);
  const uint64_t window_end = saturating_add(load_address, record.hdr.init_size);
  // Covers the payload to the end of the load window. With the load address at 16 MiB, init_size
  // 96 MiB and the payload at 24 MiB, that is [24, 112) MiB. A payload past the window gives size
  // 0, an unused entry.
  placement.avoided[avoided_payload] = {payload, window_end > payload ? window_end - payload : 0};
  placement.avoided[avoided_ramdisk] = {initial_ramdisk_address(record), initial_ramdisk_size(record)};
  if (const uint64_t line = command_line_address()) {
    const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(line));
    placement.avoided[avoided_cmdline] = {line, string_length_bounded(text, placement_command_line_capacity - 1) + 1};
  }
  placement.avoided[avoided_record] = {reinterpret_cast<uintptr_t>(active_boot_record), boot_parameter_record_size};
}

struct overlap_search {
  uint64_t start, end;  // the piece being searched
  bool found;
  memory_range lowest;  // the overlapping range with the lowest start
};

// Ranges are half-open, so one that merely touches the piece does not overlap it. On equal starts
// the first range considered is kept.
void consider(overlap_search& search, uint64_t start, uint64_t size) {
  if (size == 0) return;
  const uint64_t end = saturating_add(start, size);
  if (start >= search.end || end <= search.start) return;
  if (search.found && start >= search.lowest.start) return;
  search.found = true;
  search.lowest = {start, end - start};
}

// The range with the lowest start among the avoided ranges, the setup_data
// nodes and the blocks of indirect nodes that overlaps [start, end).
bool lowest_overlap(uint64_t start, uint64_t end, memory_range* found) {
  overlap_search search{start, end, false, {}};
  for (const memory_range& r : placement.avoided) consider(search, r.start, r.size);
  // A chain that loops stops once it comes round: every node it reaches
  // has been considered by then.
  for (setup_data_walk walk = setup_data_walk_from(active_boot_record->hdr.setup_data); walk.node;) {
    const auto header = physical_load<setup_data>(walk.node);
    consider(search, walk.node, sizeof(setup_data) + uint64_t{header.len});
    if (header.type == setup_data_indirect && header.len >= sizeof(setup_indirect)) {
      const auto block = physical_load<setup_indirect>(walk.node + sizeof(setup_data));
      // A block that is itself marked indirect is left out; its node has already been considered
      // above.
      if (block.type != setup_data_indirect) consider(search, block.addr, block.len);
    }
    setup_data_walk_step(walk, header.next);
  }
  *found = search.lowest;
  return search.found;
}

// Rounds up to a power of two. Where that would wrap, it gives the highest aligned address, so
// callers see a start beyond their end.
uint64_t align_up_or_top(uint64_t value, uint64_t alignment) {
  return value > address_top - (alignment - 1) ? address_top & ~(alignment - 1)
                                               : (value + alignment - 1) & ~(alignment - 1);
}

bool slot_table_full() { return placement.span_count >= slot_span_capacity; }

// Processes one piece of usable memory: what lies between the avoided
// ranges, at or above minimum and below the limit, becomes slots.
void process_piece(memory_range piece, uint64_t minimum, uint64_t image_size) {
  if (slot_table_full()) return;
  // The piece's own end, not one computed from the raised start: memory
  // past a region's end is not RAM.
  const uint64_t end = min_u64(range_end(piece), placement.memory_limit);
  uint64_t start = max_u64(piece.start, minimum);
  for (;;) {
    start = align_up_or_top(start, slot_size);
    // The order matters: with end below start the unsigned difference would wrap and pass for a
    // huge piece.
    if (end < start || end - start < image_size) return;
    memory_range overlap;
    if (!lowest_overlap(start, end, &overlap)) {
      store_slot_span({start, end - start}, image_size);
      return;
    }
    // The gap below the overlap is stored only if a whole image fits. The overlap may also begin
    // before start, and then there is no gap.
    if (overlap.start >= start && overlap.start - start >= image_size) {
      store_slot_span({start, overlap.start - start}, image_size);
      if (slot_table_full()) return;
    }
    // An overlap ends above start by definition, so start rises each round and the loop finishes.
    start = range_end(overlap);
  }
}

void append_slot_span(uint64_t start, uint64_t end, uint64_t image_size) {
  if (slot_table_full() || end < start || end - start < image_size) return;
  // Counts the starts at which the image still fits: 100 MiB for a 66 MiB image gives 34 / 2 + 1 =
  // 18.
  const uint64_t slots = (end - start - image_size) / slot_size + 1;
  placement.spans[placement.span_count++] = {start, slots};
  placement.slot_total += slots;
}

// ---- The memory maps ----

void walk_efi_map(uint64_t minimum, uint64_t image_size) {
  const efi_info_record& info = active_boot_record->efi_info;
  // A descriptor size below one descriptor (0 included) would divide by
  // zero or read the next descriptor's fields: such a map holds nothing.
  if (info.efi_memdesc_size < efi_descriptor_minimum) return;
  const uint64_t map = efi_memory_map_address(info);
  const uint64_t count = info.efi_memmap_size / info.efi_memdesc_size;
  const auto descriptor = [&](uint64_t i) { return physical_load<efi_descriptor>(map + i * info.efi_memdesc_size); };

  // One descriptor with the more-reliable attribute, whatever its type, restricts the second pass
  // to such memory. This has to be known before the first region is stored.
  bool reliable_only = false;
  for (uint64_t i = 0; i < count && !reliable_only; ++i)
    reliable_only = (descriptor(i).attribute & efi_attribute_more_reliable) != 0;

  for (uint64_t i = 0; i < count; ++i) {
    const efi_descriptor d = descriptor(i);
    if (d.type != efi_conventional_memory && d.type != efi_unaccepted_memory) continue;
    if (!placement.specific_purpose_usable && (d.attribute & efi_attribute_specific_purpose)) continue;
    if (reliable_only && !(d.attribute & efi_attribute_more_reliable)) continue;
    // A page count whose byte size would overflow is capped at the top address.
    const uint64_t size = d.pages > address_top / efi_page_size ? address_top : d.pages * efi_page_size;
    if (clip_memory_region({d.physical_start, size}, minimum, image_size)) return;
  }
}

void walk_e820_map(uint64_t minimum, uint64_t image_size) {
  const boot_parameter_record& record = *active_boot_record;
  // The count comes from the record, so it is capped at the table's capacity.
  const unsigned entries = min_u64(record.e820_entries, boot_record_e820_capacity);
  for (unsigned i = 0; i < entries; ++i) {
    const e820_entry& e = record.e820_table[i];
    if (e.type != e820_usable_ram) continue;
    if (clip_memory_region({e.addr, e.size}, minimum, image_size)) return;
  }
}

// A random 2 MiB-aligned address among the stored slots, or 0.
uint64_t pick_slot() {
  // Also keeps the modulo below from dividing by zero.
  if (placement.slot_total == 0) return 0;
  return placement_slot_address(random_boot_value("Physical") % placement.slot_total);
}

// The physical address for the kernel, or 0 when it stays where it is.
uint64_t choose_physical(uint64_t load_address, uint64_t output_size) {
  // A load address above 512 MiB does not raise the minimum further, which leaves the memory
  // between them available.
  const uint64_t minimum = align_up_or_top(min_u64(load_address, lowest_minimum), slot_size);
  if (saturating_add(minimum, output_size) > placement.memory_limit || placement.memmap_too_many) return 0;

  if (efi_boot_kind(active_boot_record) != efi_boot_none)
    walk_efi_map(minimum, output_size);
  else
    walk_e820_map(minimum, output_size);

  const uint64_t address = pick_slot();
  // With no slots the address is 0, which falls below any nonzero minimum and ends here.
  if (address < minimum || saturating_add(address, output_size) > placement.memory_limit) {
    console_warn("Invalid physical address chosen!\n");
    return 0;
  }
  return address;
}

uint64_t choose_virtual(uint64_t output_size) {
  // The area is 1 GiB less 16 MiB, or 1008 MiB. A 64 MiB kernel has (1008 - 64) / 2 + 1 = 473
  // slots, the last at 960 MiB, ending exactly at 1 GiB.
  constexpr uint64_t area = gigabyte - kernel_default_virtual_address;
  const uint64_t slots = output_size < area ? (area - output_size) / slot_size + 1 : 1;
  return kernel_default_virtual_address + random_boot_value("Virtual") % slots * slot_size;
}

}  // namespace

uint64_t placement_slot_address(uint64_t index) {
  for (unsigned i = 0; i < placement.span_count; ++i) {
    // Index counts from the start of the current span; the slots of each span passed are
    // subtracted from it.
    if (index < placement.spans[i].slots) return placement.spans[i].address + index * slot_size;
    index -= placement.spans[i].slots;
  }
  return 0;
}

bool clip_memory_region(memory_range region, uint64_t minimum, uint64_t image_size) {
  if (placement.immovable_count == 0) {
    process_piece(region, minimum, image_size);
    return slot_table_full();
  }
  const uint64_t region_end = range_end(region);
  for (unsigned i = 0; i < placement.immovable_count; ++i) {
    const immovable_range& r = immovable_ranges[i];
    const uint64_t start = max_u64(region.start, r.start);
    const uint64_t end = min_u64(region_end, saturating_add(r.start, r.size));
    // A region that misses this range gives start at or past end and is skipped, so the size
    // cannot wrap.
    if (start < end) process_piece({start, end - start}, minimum, image_size);
    if (slot_table_full()) return true;
  }
  return slot_table_full();
}

void store_slot_span(memory_range region, uint64_t image_size) {
  const uint64_t start = region.start;
  const uint64_t end = range_end(region);
  // Splits the region into a head, whole gigabytes to keep, and a tail. [512 MiB, 3.5 GiB) with
  // two pages to keep loses [1, 3) GiB and stores the two 512 MiB ends.
  if (placement.gigantic_pages_to_keep == 0) return append_slot_span(start, end, image_size);
  const uint64_t gigabytes_start = align_up_or_top(start, gigabyte);
  uint64_t gigabytes_end = end & ~(gigabyte - 1);
  if (gigabytes_start >= gigabytes_end) return append_slot_span(start, end, image_size);

  if (gigabytes_start - start >= image_size) append_slot_span(start, gigabytes_start, image_size);
  const uint64_t whole = (gigabytes_end - gigabytes_start) / gigabyte;
  if (whole <= placement.gigantic_pages_to_keep) {
    placement.gigantic_pages_to_keep -= whole;
  } else {
    // More gigabytes than needed: the first ones are kept and the rest joins the tail. [1, 4) GiB
    // with one page to keep leaves [2, 4) GiB.
    gigabytes_end = gigabytes_start + placement.gigantic_pages_to_keep * gigabyte;
    placement.gigantic_pages_to_keep = 0;
  }
  if (end - gigabytes_end >= image_size) append_slot_span(gigabytes_end, end, image_size);
}

void choose_random_placement(const uint8_t* input, uint64_t, uint64_t* output_in_out, uint64_t output_size,
                             uint64_t* virtual_out) {
  if (find_command_line_flag("nokaslr") > 0) {
    console_warn("KASLR disabled: 'nokaslr' on cmdline.");
    return;
  }
  boot_parameter_record& record = *active_boot_record;
  record.hdr.loadflags |= loadflags_randomized;
  // Must precede the option scan, which can only lower this limit.
  placement.memory_limit = placement.five_level_paging ? limit_5_level : limit_4_level;
  // Must run while output_in_out still holds the load address, from which the payload's window is
  // computed.
  fill_avoided_ranges(input, *output_in_out);
  if (const uint64_t line = command_line_address()) scan_memory_options(line);
  placement.immovable_count = read_immovable_memory_ranges();

  // Failure here affects the physical address alone; a virtual one is drawn either way.
  const uint64_t physical = choose_physical(*output_in_out, output_size);
  if (physical)
    *output_in_out = physical;
  else
    console_warn("Physical KASLR disabled: no suitable memory region!");
  *virtual_out = choose_virtual(output_size);
}
