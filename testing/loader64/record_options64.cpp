/*
 * Turns the loader's option words into fabricated boot inputs: ACPI tables, setup_data nodes, an
 * altered EFI memory map and patterned record bytes. The work is split around ExitBootServices.
 * What needs an allocation is made beforehand and remembered in tables_page and
 * slot_indirect_node, while what depends on the final memory map is filled in afterwards. So the
 * words must be read first, then the prepare step run once, then the finish step. Each address
 * handed out is also reported as a key and value, so that a test can compare it with what the
 * kernel did.
 */
#include "record_options64.h"

#include "efi_app_support.h"
#include "record_kept_ranges.h"

namespace loader64 {
namespace {

using namespace uefi;

// Boot-parameters record offsets (the x86 boot protocol's zero page).
constexpr uint64_t record_acpi_rsdp_addr = 0x070;
constexpr uint64_t record_efi_info = 0x1c0;
constexpr uint64_t record_setup_data = 0x250;
constexpr uint64_t record_size = 0x1000;
// Stored little-endian, so the record holds the bytes 45 4c 36 34, which read "EL64" in memory
// order.
constexpr uint32_t efi_loader_64 = 0x34364c45;  // "EL64"

constexpr uint8_t sentinel_pattern = 0x5a;
constexpr uint64_t junk_rsdp = 0xdeadb000;

// setup_data: {u64 next; u32 type; u32 len; data}. An indirect node's data
// is {u32 type; u32 reserved; u64 len; u64 addr}; a type-4 node's u64 at
// data offset 0x10 names a configuration-table array.
constexpr uint32_t setup_data_efi = 4;
constexpr uint32_t setup_data_indirect = 0x80000000;
constexpr uint32_t loader_node_type = 0x5434364c;  // "L64T", private to this loader
// Data bytes only, as in every setup_data len: the array's address at data offset 0x10 ends at
// 0x18, inside these 0x20.
constexpr uint32_t efi_node_length = 0x20;
constexpr uint32_t high_node_length = 48;
constexpr uint64_t indirect_block_length = 0x3000;
constexpr uint64_t high_node_address = 0x1a0000000;       // 6.5 GiB
constexpr uint64_t indirect_block_address = 0x1b0000000;  // 6.75 GiB

// ACPI tables: a 36-byte RSDP (revision 2: XSDT, length, extended
// checksum), 36-byte table headers, SRAT structures from offset 48, each
// memory-affinity structure 40 bytes (type 1, base at 8, length at 16,
// flags at 28: bit 0 enabled).
constexpr uint64_t rsdp_length = 36, rsdp_v1_length = 20, header_length = 36;
// 36 bytes of header, 12 more up to offset 48, then one structure of 40: 88 bytes, which fits the
// 0x100 between the two SRATs' places.
constexpr uint64_t srat_length = 48 + 40;
// Where each piece lies in the page of tables.
constexpr uint64_t at_rsdp = 0x000, at_rsdp0 = 0x040, at_xsdt = 0x080, at_rsdt = 0x100, at_srat_xsdt = 0x200,
                   at_srat_rsdt = 0x300, at_efi_node = 0x380;
constexpr uint64_t page = 0x1000;
constexpr uint64_t two_mib = 0x200000;
constexpr uint64_t sixteen_mib = 0x1000000;
// Used as a cap, not a floor: a higher load address still lets the kernel go down to 512 MiB.
constexpr uint64_t lowest_minimum = 0x20000000;   // 512 MiB
// A multiple of 2 MiB, so cutting a range to this limit keeps it aligned.
constexpr uint64_t srat_range_limit = 0x2000000;  // 32 MiB

constexpr Guid acpi20_guid = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};

const efi_app::Report report{"LOADER64", probe::Serial{probe::com1}, 0x21};

// Zero until prepare_record_options allocates the page, which it does only when acpi_tables is
// set; hence each word that uses the page sets that flag too. The page must lie below 4 GiB
// because the RSDT's entry and the RSDP's RSDT address have 32 bits.
uint64_t tables_page = 0;  // the ACPI tables and the type-4 node

// Callers carry on without a check after a failed condition, so this must not return.
[[noreturn]] void fail(const char* step, uint64_t detail = 0) { report.fail(step, detail); }

void fact(const char* key, uint64_t value) { report.hex(key, value); }

using efi_app::at;
using efi_app::equals;
using efi_app::fill;
using efi_app::load;
using efi_app::store;

// Copies exactly n bytes and no terminating NUL, as the fixed-width ACPI text fields need.
void copy_text(uint8_t* to, const char* text, uint64_t n) { efi_app::copy(to, text, n); }

// Returns the byte that brings the sum of all n bytes to 0 modulo 256, provided the checksum's own
// byte is 0 during the call. Bytes adding up to 0x1f0 leave 0xf0, and the result is 0x10.
uint8_t checksum_of(const uint8_t* bytes, uint64_t n) {
  uint8_t sum = 0;
  for (uint64_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return static_cast<uint8_t>(-sum);
}

// Zeroed loader-data pages.
uint64_t allocate(BootServices* bs, AllocateType type, uint64_t bytes, uint64_t address, const char* what) {
  const uint64_t memory = efi_app::allocate(report, bs, type, loader_data, bytes, address, what);
  // Clears whole pages, not just the bytes asked for. Nodes rely on this for a zero next link, and
  // the ACPI builders for the reserved fields they never write.
  fill(at(memory), 0, efi_app::align_up(bytes, page));
  return memory;
}

// Puts node at the end of the chain, keeping what is already there. The next link is a node's
// first field, so a node's address is also its link's address; with an empty chain the record's
// own field is written. The node's next must already be 0, and appending a node twice would close
// the chain into a loop. The walk reads each earlier node, so those above 4 GiB must be mapped.
void append_node(uint8_t* record, uint64_t node) {
  uint64_t* link = reinterpret_cast<uint64_t*>(record + record_setup_data);
  while (*link) link = reinterpret_cast<uint64_t*>(at(*link));
  *link = node;
}

// Allocates a header of 16 bytes plus length data bytes and leaves the node unchained; callers
// fill in the data and then append it. address is the exact place with allocate_address and an
// upper bound with allocate_max_address.
uint64_t new_node(BootServices* bs, AllocateType type, uint64_t address, uint32_t node_type, uint32_t length,
                  const char* what) {
  const uint64_t node = allocate(bs, type, 16 + length, address, what);
  store<uint32_t>(at(node + 8), node_type);
  store<uint32_t>(at(node + 12), length);
  return node;
}

// Writes the common header but no checksum: the caller adds the body and then calls seal, which
// depends on the length stored here. The last eight header bytes keep the page's zeros.
void table_header(uint8_t* table, const char* signature, uint32_t length, uint8_t revision) {
  copy_text(table, signature, 4);
  store<uint32_t>(table + 4, length);
  table[8] = revision;
  copy_text(table + 10, "MALVEN", 6);
  copy_text(table + 16, "LOADER64", 8);
  store<uint32_t>(table + 24, 1);
}

// Must follow the last write to the table. Byte 9 is cleared first because an earlier checksum
// there would be counted in the new sum.
void seal(uint8_t* table) {
  table[9] = 0;
  table[9] = checksum_of(table, load<uint32_t>(table + 4));
}

// Revision 0 ends after 20 bytes and ignores xsdt; revision 2 adds the length, the XSDT address
// and a second checksum. Both checksum bytes must be zero on entry, which the freshly cleared page
// provides.
void rsdp(uint8_t* pointer, uint8_t revision, uint64_t rsdt, uint64_t xsdt) {
  copy_text(pointer, "RSD PTR ", 8);
  copy_text(pointer + 9, "MALVEN", 6);
  pointer[15] = revision;
  store<uint32_t>(pointer + 16, static_cast<uint32_t>(rsdt));
  if (revision >= 2) {
    store<uint32_t>(pointer + 20, rsdp_length);
    store<uint64_t>(pointer + 24, xsdt);
  }
  // The order matters: the extended checksum covers all 36 bytes, this one at offset 8 included,
  // so it has to be computed second.
  pointer[8] = checksum_of(pointer, rsdp_v1_length);
  if (revision >= 2) pointer[32] = checksum_of(pointer, rsdp_length);
}

// Both RSDPs, the XSDT and the RSDT, and the SRATs' frames (their ranges
// come once the final memory map is known).
void build_acpi_tables() {
  uint8_t* t = at(tables_page);
  table_header(t + at_xsdt, "XSDT", header_length + 8, 1);
  // Only the SRAT's address enters this table's checksum, so the XSDT can be sealed now although
  // the SRAT itself is written after the final map is known. The same holds for the RSDT.
  store<uint64_t>(t + at_xsdt + header_length, tables_page + at_srat_xsdt);
  seal(t + at_xsdt);
  table_header(t + at_rsdt, "RSDT", header_length + 4, 1);
  // The RSDT leads to another SRAT than the XSDT, so the range a kernel honours tells which of the
  // two tables it followed.
  store<uint32_t>(t + at_rsdt + header_length, static_cast<uint32_t>(tables_page + at_srat_rsdt));
  seal(t + at_rsdt);
  rsdp(t + at_rsdp, 2, tables_page + at_rsdt, tables_page + at_xsdt);
  rsdp(t + at_rsdp0, 0, tables_page + at_rsdt, 0);
  fact("rsdp", tables_page + at_rsdp);
  fact("rsdp0", tables_page + at_rsdp0);
}

// One SRAT with one enabled, not hot-pluggable memory range.
void build_srat(uint8_t* srat, uint64_t base, uint64_t size) {
  table_header(srat, "SRAT", srat_length, 3);
  // The ACPI layout has a fixed 1 here, followed by eight reserved bytes that stay zero.
  store<uint32_t>(srat + header_length, 1);
  uint8_t* affinity = srat + 48;
  affinity[0] = 1;
  affinity[1] = 40;
  store<uint64_t>(affinity + 8, base);
  store<uint64_t>(affinity + 16, size);
  // Sets the enabled bit alone; the hot-pluggable bit next to it stays clear.
  store<uint32_t>(affinity + 28, 1);
  seal(srat);
}

// Two ranges of the largest conventional-memory descriptor's 2 MiB-aligned
// part at or above lowest (where the image may put the kernel), far from each other and small beside it (so that a
// kernel placed without the SRAT seldom lands in either): the XSDT's SRAT
// gets its bottom, the RSDT's its top, each at most 32 MiB and half of it.
void place_srat_ranges(const uint8_t* map, uint64_t map_size, uint64_t descriptor_size, uint64_t lowest) {
  // An empty best span means nothing was found; it ends in the size check below.
  uint64_t best_start = 0, best_end = 0;
  // Steps by the firmware's descriptor size, which may exceed sizeof(MemoryDescriptor). A size of
  // 0 skips the loop instead of running it forever.
  for (uint64_t offset = 0; descriptor_size && offset + descriptor_size <= map_size; offset += descriptor_size) {
    const auto* d = reinterpret_cast<const MemoryDescriptor*>(map + offset);
    if (d->type != conventional_memory) continue;
    uint64_t start = d->physical_start < lowest ? lowest : d->physical_start;
    start = (start + two_mib - 1) & ~(two_mib - 1);
    const uint64_t end = (d->physical_start + d->number_of_pages * page) & ~(two_mib - 1);
    // Rounding start up and end down can make them cross in a small descriptor, so end > start is
    // tested before the unsigned subtraction.
    if (end > start && end - start > best_end - best_start) best_start = start, best_end = end;
  }
  // Halves first, then rounds down to 2 MiB. A span of 10 MiB gives 5 and then 4 MiB, so the
  // ranges take the lowest and highest 4 MiB with 2 MiB between them; a span of 1 GiB is cut to 32
  // MiB by the limit.
  uint64_t size = (best_end - best_start) / 2 & ~(two_mib - 1);
  if (size > srat_range_limit) size = srat_range_limit;
  // Reached when the span is below 4 MiB, as half of it then rounds down to nothing.
  if (size == 0) fail("no-room-for-srat-ranges", best_end - best_start);
  build_srat(at(tables_page + at_srat_xsdt), best_start, size);
  build_srat(at(tables_page + at_srat_rsdt), best_end - size, size);
  fact("srat_xsdt_base", best_start);
  fact("srat_xsdt_size", size);
  fact("srat_rsdt_base", best_end - size);
  fact("srat_rsdt_size", size);
}

// A copy of the firmware's configuration-table array whose ACPI 2.0 entry
// points at our RSDP, named by a type-4 node (the kernel takes the entry
// count from the system table).
void add_efi_node(BootServices* bs, SystemTable* system_table, uint8_t* record) {
  // The copy must have exactly as many entries as the original, since the count is not part of the
  // node. That is why a missing ACPI 2.0 entry is a failure and not a reason to add one.
  const uint64_t count = system_table->number_of_table_entries;
  const uint64_t array =
      allocate(bs, allocate_max_address, count * sizeof(ConfigurationTable), 0xffffffff, "configuration-table-array");
  auto* entries = reinterpret_cast<ConfigurationTable*>(at(array));
  bool replaced = false;
  for (uint64_t i = 0; i < count; ++i) {
    entries[i] = system_table->configuration_table[i];
    if (entries[i].vendor_guid == acpi20_guid) {
      // Changes the copy alone; the firmware's array still names the firmware's RSDP.
      entries[i].vendor_table = at(tables_page + at_rsdp);
      replaced = true;
    }
  }
  if (!replaced) fail("no-acpi20-table", count);
  // The node lives in the tables page instead of one of its own, so that page must exist by now.
  // Its next link is still zero from the allocation.
  const uint64_t node = tables_page + at_efi_node;
  store<uint32_t>(at(node + 8), setup_data_efi);
  store<uint32_t>(at(node + 12), efi_node_length);
  store<uint64_t>(at(node + 16 + 0x10), array);
  append_node(record, node);
  fact("efi_node", node);
  fact("efi_tables", array);
}

// A node above 4 GiB, and an indirect node (below) whose block lies above.
void add_setup_chain(BootServices* bs, uint8_t* record) {
  // Asks for fixed addresses, so the machine must have free memory at 6.5 GiB and 6.75 GiB.
  const uint64_t high =
      new_node(bs, allocate_address, high_node_address, loader_node_type, high_node_length, "setup-data-above-4g");
  // Bytes 0xc0 to 0xef, each different, so that lost or shifted data shows.
  for (uint32_t i = 0; i < high_node_length; ++i) at(high + 16)[i] = static_cast<uint8_t>(0xc0 + i);
  append_node(record, high);
  const uint64_t block =
      allocate(bs, allocate_address, indirect_block_length, indirect_block_address, "indirect-block-above-4g");
  fill(at(block), 0xb1, indirect_block_length);
  // The 24 data bytes are two u32 and two u64. Counted from the node's start, the inner type is at
  // 16, the block's length at 24 and its address at 32.
  const uint64_t indirect = new_node(bs, allocate_max_address, 0xffffffff, setup_data_indirect, 24, "indirect-node");
  store<uint32_t>(at(indirect + 16), loader_node_type);
  store<uint64_t>(at(indirect + 24), indirect_block_length);
  store<uint64_t>(at(indirect + 32), block);
  append_node(record, indirect);
  fact("setup_data_high", high);
  fact("setup_data_indirect", indirect);
  fact("indirect_block", block);
  fact("indirect_block_size", indirect_block_length);
}

// Appends " acpi_rsdp=0x..." to the NUL-terminated line.
void add_rsdp_word(char* line, size_t limit, uint64_t address) {
  size_t used = 0;
  while (line[used]) ++used;
  // The prefix takes 13 characters and an address at most 16 digits, so the word needs 29 of the
  // 32 bytes.
  char word[32] = " acpi_rsdp=0x";
  size_t n = 13;
  int shift = 60;
  while (shift > 0 && ((address >> shift) & 0xf) == 0) shift -= 4;
  // Leading zeros are already skipped, but shift stops at 0, so an address of 0 would still give
  // one digit. For 0x7f5c1040 shift starts at 28, eight digits follow and n becomes 21.
  for (; shift >= 0; shift -= 4) word[n++] = "0123456789abcdef"[(address >> shift) & 0xf];
  // An empty line needs no separating space, so the word moves one character to the left.
  if (used == 0) {
    for (size_t i = 1; i < n; ++i) word[i - 1] = word[i];
    --n;
  }
  // The extra 1 is for the terminating NUL; the check comes before the first write to line.
  if (used + n + 1 > limit) fail("command-line-too-long", used + n);
  for (size_t i = 0; i < n; ++i) line[used + i] = word[i];
  line[used + n] = 0;
}

// ---- The one-slot map ----

constexpr uint64_t efi_more_reliable = 1ull << 16;
constexpr uint64_t efi_specific_purpose = 1ull << 18;
// A type beyond those in the MemoryType enumeration, compared with the descriptor's raw number.
constexpr uint32_t efi_unaccepted_memory = 15;
constexpr uint64_t slot_item_size = 0x10000;
constexpr uint64_t record_ramdisk_image = 0x218, record_ramdisk_size = 0x21c, record_cmd_line_ptr = 0x228;
constexpr uint64_t record_ext_ramdisk_image = 0x0c0, record_ext_ramdisk_size = 0x0c4;
constexpr uint64_t record_ext_cmd_line_ptr = 0x0c8;

// Stays out of the setup_data chain until place_slot_item knows its block's address.
uint64_t slot_indirect_node = 0;  // allocated while boot services run

MemoryDescriptor* descriptor_at(uint8_t* map, uint64_t descriptor_size, uint64_t index) {
  return reinterpret_cast<MemoryDescriptor*>(map + index * descriptor_size);
}

// Splits descriptor index into [start, from), [from, to) and [to, end)
// (the empty ones left out); returns the index of [from, to).
uint64_t split_descriptor(uint8_t* map, uint64_t* map_size, uint64_t capacity, uint64_t descriptor_size, uint64_t index,
                          uint64_t from, uint64_t to) {
  // Needs start <= from < to <= end, all on page boundaries. The map grows in place by no, one or
  // two descriptors, and *map_size with it. For a descriptor from 0x20000000 to 0x30000000 split
  // at 0x2de00000 up to its end, one is added: 0xde00 pages stay in front and the piece gets
  // 0x2200.
  MemoryDescriptor* d = descriptor_at(map, descriptor_size, index);
  const uint64_t start = d->physical_start, end = start + d->number_of_pages * page;
  const uint64_t extra = (from > start ? 1 : 0) + (to < end ? 1 : 0);
  if (*map_size + extra * descriptor_size > capacity) fail("memory-map-buffer-full", *map_size);
  const uint64_t tail = (index + 1) * descriptor_size;
  // Moves the later descriptors up from the last byte backwards, because source and destination
  // overlap.
  for (uint64_t i = *map_size; i-- > tail;) map[i + extra * descriptor_size] = map[i];
  // Fills the gap with copies of the split descriptor, so each part keeps its type and attributes
  // and only start and page count need changing.
  for (uint64_t i = 1; i <= extra; ++i)
    for (uint64_t b = 0; b < descriptor_size; ++b)
      map[tail + (i - 1) * descriptor_size + b] = map[index * descriptor_size + b];
  *map_size += extra * descriptor_size;
  uint64_t at_index = index;
  // With a part in front, the original slot becomes that part and the piece moves to the next
  // index.
  if (from > start) {
    descriptor_at(map, descriptor_size, at_index)->number_of_pages = (from - start) / page;
    ++at_index;
  }
  MemoryDescriptor* piece = descriptor_at(map, descriptor_size, at_index);
  piece->physical_start = from;
  piece->number_of_pages = (to - from) / page;
  if (to < end) {
    MemoryDescriptor* rest = descriptor_at(map, descriptor_size, at_index + 1);
    rest->physical_start = to;
    rest->number_of_pages = (end - to) / page;
  }
  return at_index;
}

// The item under test at the piece's bottom, where it blocks the lower of
// the piece's two 2 MiB-aligned candidates.
void place_slot_item(const record_options& options, uint8_t* record, uint64_t where) {
  // Writes to memory the map still calls conventional, so the kernel can learn only from the
  // record that the item is there.
  switch (options.one_slot) {
    case record_options::initrd_item:
      // i * 7 alone repeats every 256 bytes; adding i >> 8 makes each 256-byte block differ from
      // the others.
      for (uint64_t i = 0; i < slot_item_size; ++i) at(where)[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
      store<uint32_t>(record + record_ramdisk_image, static_cast<uint32_t>(where));
      store<uint32_t>(record + record_ext_ramdisk_image, static_cast<uint32_t>(where >> 32));
      store<uint32_t>(record + record_ramdisk_size, static_cast<uint32_t>(slot_item_size));
      store<uint32_t>(record + record_ext_ramdisk_size, 0);
      break;
    case record_options::node_item:
      // This memory comes from the map and was not cleared by allocate. A stale next link would
      // lead the chain into garbage.
      fill(at(where), 0, 16);
      store<uint32_t>(at(where + 8), loader_node_type);
      store<uint32_t>(at(where + 12), 64);
      fill(at(where + 16), 0x4e, 64);
      append_node(record, where);
      break;
    case record_options::indirect_item:
      fill(at(where), 0xb1, slot_item_size);
      store<uint32_t>(at(slot_indirect_node + 16), loader_node_type);
      store<uint64_t>(at(slot_indirect_node + 24), slot_item_size);
      store<uint64_t>(at(slot_indirect_node + 32), where);
      append_node(record, slot_indirect_node);
      break;
    case record_options::cmdline_item: {
      // The line's address is kept in two 32-bit halves, which are joined here and written back
      // the same way below.
      const uint64_t line = load<uint32_t>(record + record_cmd_line_ptr) |
                            uint64_t{load<uint32_t>(record + record_ext_cmd_line_ptr)} << 32;
      uint64_t n = 0;
      // Stops after 4095 characters, so the text and its NUL fit in one page.
      for (; at(line)[n] && n < page - 1; ++n) at(where)[n] = at(line)[n];
      at(where)[n] = 0;
      store<uint32_t>(record + record_cmd_line_ptr, static_cast<uint32_t>(where));
      store<uint32_t>(record + record_ext_cmd_line_ptr, static_cast<uint32_t>(where >> 32));
      break;
    }
    case record_options::no_item: break;
  }
  fact("one_slot_item", where);
}

// Cuts a piece of room + 2 MiB from the top of the largest conventional
// descriptor at or above lowest and leaves it the only memory the image
// may use; returns the map's new size.
uint64_t make_one_slot_map(const record_options& options, uint8_t* record, uint8_t* map, uint64_t map_size,
                           uint64_t capacity, uint64_t descriptor_size, uint64_t lowest) {
  // Room plus 2 MiB holds the kernel at two aligned starts, the piece's bottom and 2 MiB above it.
  // The item takes away the first.
  const uint64_t piece_size = options.one_slot_room + two_mib;
  uint64_t best = ~uint64_t{0}, best_size = 0;
  for (uint64_t i = 0; descriptor_size && (i + 1) * descriptor_size <= map_size; ++i) {
    const MemoryDescriptor* d = descriptor_at(map, descriptor_size, i);
    const uint64_t end = d->physical_start + d->number_of_pages * page;
    // Compares whole descriptors, including a part below lowest; whether the piece clears lowest
    // is checked once its start is known.
    if (d->type == conventional_memory && end > lowest && end - d->physical_start > best_size)
      best = i, best_size = end - d->physical_start;
  }
  if (best == ~uint64_t{0}) fail("no-conventional-memory");
  const MemoryDescriptor* d = descriptor_at(map, descriptor_size, best);
  const uint64_t from = (d->physical_start + d->number_of_pages * page - piece_size) & ~(two_mib - 1);
  // Rounding down to 2 MiB can move from below the descriptor's start or below lowest, where the
  // piece would no longer fit.
  if (from < d->physical_start || from < lowest) fail("no-room-for-one-slot", best_size);
  // Updates map_size through its pointer, so the loop below also sees the added descriptors.
  const uint64_t piece = split_descriptor(map, &map_size, capacity, descriptor_size, best, from, from + piece_size);
  for (uint64_t i = 0; (i + 1) * descriptor_size <= map_size; ++i) {
    MemoryDescriptor* e = descriptor_at(map, descriptor_size, i);
    if (options.one_slot_reliable) {
      // Here the other descriptors keep their attributes, and the piece stands out by this bit
      // alone.
      if (i == piece) e->attribute |= efi_more_reliable;
    } else if (i != piece && (e->type == conventional_memory || e->type == efi_unaccepted_memory)) {
      // Only an attribute bit is added; the type stays as it was, so a kernel has to look at the
      // attribute to avoid this memory.
      e->attribute |= efi_specific_purpose;
    }
  }
  place_slot_item(options, record, from);
  // The start that remains for the kernel, above the item.
  fact("one_slot", from + two_mib);
  return map_size;
}

}  // namespace

// Later steps test each flag by itself, so a word must also set the flags it depends on. The
// one-slot items set el64 because the altered map reaches the image through efi_info. The reliable
// and room words select no item on their own. An unknown word returns false and leaves options
// unchanged.
bool read_record_option(const char* word, size_t length, record_options& options) {
  if (equals(word, length, "loader64.el64")) {
    options.el64 = true;
  } else if (equals(word, length, "loader64.sentinel")) {
    options.sentinel = true;
  } else if (equals(word, length, "loader64.acpi-tables")) {
    options.acpi_tables = true;
  } else if (equals(word, length, "loader64.acpi-rsdp-cmdline")) {
    options.acpi_tables = options.rsdp_cmdline = true;
  } else if (equals(word, length, "loader64.acpi-rsdp0-cmdline")) {
    options.acpi_tables = options.rsdp0_cmdline = true;
  } else if (equals(word, length, "loader64.rsdp-in-record")) {
    options.acpi_tables = options.rsdp_in_record = true;
  } else if (equals(word, length, "loader64.type4-array")) {
    options.acpi_tables = options.type4_array = options.el64 = true;
  } else if (equals(word, length, "loader64.setup-chain")) {
    options.setup_chain = true;
  } else if (equals(word, length, "loader64.one-slot=initrd")) {
    options.one_slot = record_options::initrd_item, options.el64 = true;
  } else if (equals(word, length, "loader64.one-slot=node")) {
    options.one_slot = record_options::node_item, options.el64 = true;
  } else if (equals(word, length, "loader64.one-slot=indirect")) {
    options.one_slot = record_options::indirect_item, options.el64 = true;
  } else if (equals(word, length, "loader64.one-slot=cmdline")) {
    options.one_slot = record_options::cmdline_item, options.el64 = true;
  } else if (equals(word, length, "loader64.one-slot-reliable")) {
    options.one_slot_reliable = true;
  } else if (length > 23 && equals(word, 23, "loader64.one-slot-room=")) {
    uint64_t room = 0;
    // Hexadecimal with or without 0x: both 2000000 and 0x2000000 give 32 MiB. The prefix is
    // skipped only if a digit follows, so a bare 0x fails at its x, as capital digits do.
    for (size_t i = 23 + (length > 25 && word[23] == '0' && word[24] == 'x' ? 2 : 0); i < length; ++i) {
      const char c = word[i];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) fail("bad-one-slot-room");
      room = room * 16 + static_cast<uint64_t>(digit);
    }
    options.one_slot_room = room;
  } else {
    return false;
  }
  return true;
}

void prepare_record_options(const record_options& options, SystemTable* system_table, uint8_t* record, char* line,
                            size_t limit) {
  BootServices* bs = system_table->boot_services;
  // Comes first because the command-line words, the record's field and the type-4 node all use
  // addresses in this page.
  if (options.acpi_tables) {
    tables_page = allocate(bs, allocate_max_address, page, 0xffffffff, "acpi-tables");
    build_acpi_tables();
  }
  if (options.rsdp_cmdline) add_rsdp_word(line, limit, tables_page + at_rsdp);
  if (options.rsdp0_cmdline) add_rsdp_word(line, limit, tables_page + at_rsdp0);
  if (options.rsdp_in_record) store<uint64_t>(record + record_acpi_rsdp_addr, tables_page + at_rsdp);
  if (options.type4_array) add_efi_node(bs, system_table, record);
  if (options.setup_chain) add_setup_chain(bs, record);
  // Allocated here because no allocation is possible once the final map exists; its data is
  // written in the finish step.
  if (options.one_slot == record_options::indirect_item)
    slot_indirect_node = new_node(bs, allocate_max_address, 0xffffffff, setup_data_indirect, 24, "indirect-node");
}

void finish_record_options(const record_options& options, SystemTable* system_table, uint8_t* record, uint8_t* map,
                           uint64_t map_size, uint64_t map_capacity, uint64_t descriptor_size,
                           uint32_t descriptor_version, uint64_t load_address, uint64_t alignment) {
  // The image keeps the kernel at or above its window's start (16 MiB at
  // the lowest) when that lies below 512 MiB, else at or above 512 MiB.
  uint64_t lowest = (load_address + alignment - 1) & ~(alignment - 1);
  // The rounding above needs a power-of-two alignment. A load address of 0x100000 with 2 MiB
  // alignment gives 0x200000 and is raised to 16 MiB; 0x1234000 gives 0x1400000 and stays;
  // 0x40000000 is lowered to 512 MiB.
  if (lowest < sixteen_mib) lowest = sixteen_mib;
  if (lowest > lowest_minimum) lowest = lowest_minimum;
  // Reads the map before the one-slot step splits and marks it.
  if (options.acpi_tables) place_srat_ranges(map, map_size, descriptor_size, lowest);
  if (options.one_slot != record_options::no_item) {
    // A whole number of 2 MiB steps keeps both ends of the piece aligned.
    if (options.one_slot_room == 0 || options.one_slot_room % two_mib) fail("bad-one-slot-room", options.one_slot_room);
    // The new size must be kept, as efi_info below reports it.
    map_size = make_one_slot_map(options, record, map, map_size, map_capacity, descriptor_size, lowest);
  }
  if (options.el64) {
    const uint64_t systab = reinterpret_cast<uint64_t>(system_table);
    const uint64_t memmap = reinterpret_cast<uint64_t>(map);
    uint8_t* info = record + record_efi_info;
    store<uint32_t>(info + 0x00, efi_loader_64);
    // Addresses are split in two: 0x17fe01018 puts 0x7fe01018 here and 1 in the high half at 0x18.
    // The map's address does the same with 0x10 and 0x1c.
    store<uint32_t>(info + 0x04, static_cast<uint32_t>(systab));
    store<uint32_t>(info + 0x08, static_cast<uint32_t>(descriptor_size));
    store<uint32_t>(info + 0x0c, descriptor_version);
    store<uint32_t>(info + 0x10, static_cast<uint32_t>(memmap));
    store<uint32_t>(info + 0x14, static_cast<uint32_t>(map_size));
    store<uint32_t>(info + 0x18, static_cast<uint32_t>(systab >> 32));
    store<uint32_t>(info + 0x1c, static_cast<uint32_t>(memmap >> 32));
    fact("efi_systab", systab);
    fact("efi_memmap", memmap);
    fact("efi_memmap_size", map_size);
  }
  if (options.sentinel) {
    for (uint64_t offset = 0; offset < record_size; ++offset)
      if (!record_kept::kept(offset)) record[offset] = sentinel_pattern;
    // Replaces any RSDP address the prepare step stored in this field.
    store<uint64_t>(record + record_acpi_rsdp_addr, junk_rsdp);
    fact("sentinel_pattern", sentinel_pattern);
    fact("junk_rsdp", junk_rsdp);
  }
}

}  // namespace loader64
