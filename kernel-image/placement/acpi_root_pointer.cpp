#include "acpi_root_pointer.h"

#include "boot_record.h"
#include "command_line.h"
#include "early_console.h"
#include "efi_tables.h"
#include "memory_routines.h"
#include "number_parsing.h"
#include "physical_reads.h"
#include "placement_state.h"

namespace {

// RSDP: signature, checksum over the first 20 bytes, revision at 15, RSDT
// address at 16, XSDT address at 24, extended checksum over 36 bytes.
constexpr char rsdp_signature[8] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
constexpr uint64_t rsdp_v1_length = 20;
constexpr uint64_t rsdp_v2_length = 36;
constexpr uint64_t rsdp_revision_offset = 15;
constexpr uint64_t rsdp_rsdt_offset = 16;
constexpr uint64_t rsdp_xsdt_offset = 24;

// Every ACPI table starts with a 36-byte header: signature, then length.
constexpr uint64_t table_header_length = 36;
constexpr uint64_t table_length_offset = 4;

// SRAT: header, 12 reserved bytes, then the affinity structures.
constexpr uint64_t srat_structures_offset = 48;
constexpr uint8_t srat_memory_affinity = 1;
constexpr uint64_t memory_affinity_length = 32;  // the fields read below
constexpr uint64_t memory_affinity_base_offset = 8;
constexpr uint64_t memory_affinity_length_offset = 16;
constexpr uint64_t memory_affinity_flags_offset = 28;
constexpr uint32_t memory_affinity_hot_pluggable = 1u << 1;

// The areas the BIOS search covers.
constexpr uint64_t ebda_search_length = 1024;
constexpr uint16_t ebda_lowest_segment = 0x40;
constexpr uint64_t bios_area_start = 0xe0000;
constexpr uint64_t bios_area_end = 0x100000;
constexpr uint64_t rsdp_alignment = 16;

uint8_t byte_sum(const uint8_t* bytes, uint64_t length) {
  uint8_t sum = 0;
  for (uint64_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return sum;
}

bool valid_rsdp(const uint8_t* candidate) {
  if (memory_compare(candidate, rsdp_signature, sizeof rsdp_signature) != 0) return false;
  if (byte_sum(candidate, rsdp_v1_length) != 0) return false;
  return candidate[rsdp_revision_offset] <= 1 || byte_sum(candidate, rsdp_v2_length) == 0;
}

// The first valid RSDP in [start, start + length), on 16-byte boundaries.
// The area is read as one block; a candidate near its end may extend up
// to 36 bytes past it, which the block covers too.
uint64_t scan_for_rsdp(uint64_t start, uint64_t length) {
  const auto* area =
      reinterpret_cast<const uint8_t*>(const_cast<const void*>(hw_fixed_memory(start, length + rsdp_v2_length)));
  for (uint64_t offset = 0; offset < length; offset += rsdp_alignment)
    if (valid_rsdp(area + offset)) return start + offset;
  return 0;
}

uint64_t efi_rsdp(const boot_parameter_record* record) {
  if (!efi_system_table_address(record)) fatal_error_halt("EFI support advertised, but unable to locate system table.");
  uint64_t array = 0;
  uint32_t count = 0;
  if (efi_config_table_array(record, &array, &count) || !array) fatal_error_halt("EFI config table not found.");
  if (const uint64_t rsdp = lookup_vendor_table(record, array, count, efi_acpi20_table_guid)) return rsdp;
  return lookup_vendor_table(record, array, count, efi_acpi10_table_guid);
}

uint64_t bios_rsdp() {
  const uint16_t segment = physical_load<uint16_t>(bios_ebda_segment_address);
  if (segment > ebda_lowest_segment)
    if (const uint64_t rsdp = scan_for_rsdp(uint64_t{segment} * 16, ebda_search_length)) return rsdp;
  return scan_for_rsdp(bios_area_start, bios_area_end - bios_area_start);
}

// The RSDP the SRAT search starts from: "acpi_rsdp=<hex>" or the record's.
uint64_t srat_search_rsdp() {
  char value[19];
  uint64_t address = 0;
  if (find_command_line_value("acpi_rsdp", value, sizeof value) >= 0 && parse_u64_strict(value, 16, &address) == 0 &&
      address)
    return address;
  return active_boot_record ? active_boot_record->acpi_rsdp_addr : 0;
}

bool acpi_option_is(const char* word) {
  char value[10];
  const int length = find_command_line_value("acpi", value, sizeof value);
  return length == static_cast<int>(string_length(word)) && string_compare(value, word) == 0;
}

// The SRAT's address from the root table's entries, or 0.
uint64_t find_srat(uint64_t rsdp) {
  uint8_t pointer[rsdp_v2_length];
  physical_read(pointer, rsdp, sizeof pointer);
  uint64_t xsdt, rsdt32;
  memory_copy(&xsdt, pointer + rsdp_xsdt_offset, sizeof xsdt);
  uint32_t rsdt;
  memory_copy(&rsdt, pointer + rsdp_rsdt_offset, sizeof rsdt);
  rsdt32 = rsdt;

  uint64_t root;
  uint64_t entry_size;
  if (!acpi_option_is("rsdt") && xsdt && pointer[rsdp_revision_offset] > 1) {
    root = xsdt;
    entry_size = 8;
  } else {
    root = rsdt32;
    entry_size = 4;
  }
  if (!root) return 0;

  const uint32_t length = physical_load<uint32_t>(root + table_length_offset);
  if (length < table_header_length + entry_size) return 0;
  const uint64_t entries = (length - table_header_length) / entry_size;
  for (uint64_t i = 0; i < entries; ++i) {
    const uint64_t at = root + table_header_length + i * entry_size;
    const uint64_t table = entry_size == 8 ? physical_load<uint64_t>(at) : physical_load<uint32_t>(at);
    if (!table) continue;
    char signature[4];
    physical_read(signature, table, sizeof signature);
    if (memory_compare(signature, "SRAT", 4) == 0) return table;
  }
  return 0;
}

uint64_t range_end(uint64_t start, uint64_t size) { return size > ~uint64_t{0} - start ? ~uint64_t{0} : start + size; }

// Adds [base, base + size) to the first count ranges and returns the new
// count. A range that overlaps ones already listed is joined with them
// into one, which takes the place of the first: placement clips each
// region to each range, and two ranges over the same memory would list its
// slots twice.
unsigned add_immovable_range(unsigned count, uint64_t base, uint64_t size) {
  uint64_t start = base, end = range_end(base, size);
  unsigned place = count;  // the joined range's index; count while there is none
  for (unsigned i = 0; i < count;) {
    const immovable_range r = immovable_ranges[i];
    const uint64_t r_end = range_end(r.start, r.size);
    if (i == place || !(r.start < end && start < r_end)) {
      ++i;
      continue;
    }
    start = r.start < start ? r.start : start;
    end = r_end > end ? r_end : end;
    if (place == count) {
      place = i;
    } else {
      for (unsigned j = i; j + 1 < count; ++j) immovable_ranges[j] = immovable_ranges[j + 1];
      --count;
      if (i < place) --place;
    }
    immovable_ranges[place] = {start, end - start};
    // The joined range may now reach ranges already passed.
    i = 0;
  }
  if (place == count) immovable_ranges[count++] = {start, end - start};
  return count;
}

}  // namespace

uint64_t find_acpi_root_pointer() {
  const boot_parameter_record* record = active_boot_record;
  if (record && record->acpi_rsdp_addr) return record->acpi_rsdp_addr;
  if (record && efi_boot_kind(record) != efi_boot_none)
    if (const uint64_t rsdp = efi_rsdp(record)) return rsdp;
  return bios_rsdp();
}

unsigned read_immovable_memory_ranges() {
  if (acpi_option_is("off")) return 0;
  const uint64_t rsdp = srat_search_rsdp();
  if (!rsdp) return 0;
  const uint64_t srat = find_srat(rsdp);
  if (!srat) return 0;

  const uint64_t srat_end = srat + physical_load<uint32_t>(srat + table_length_offset);
  unsigned count = 0;
  for (uint64_t at = srat + srat_structures_offset; at + 2 <= srat_end;) {
    const uint8_t type = physical_load<uint8_t>(at);
    const uint8_t length = physical_load<uint8_t>(at + 1);
    if (length == 0) break;
    // A structure too short for the fields read, or running past the
    // table, adds nothing.
    if (type == srat_memory_affinity && length >= memory_affinity_length && at + length <= srat_end) {
      const uint64_t base = physical_load<uint64_t>(at + memory_affinity_base_offset);
      const uint64_t size = physical_load<uint64_t>(at + memory_affinity_length_offset);
      const uint32_t flags = physical_load<uint32_t>(at + memory_affinity_flags_offset);
      if (!(flags & memory_affinity_hot_pluggable) && size) count = add_immovable_range(count, base, size);
    }
    if (count >= immovable_range_capacity) break;
    at += length;
  }
  return count;
}
