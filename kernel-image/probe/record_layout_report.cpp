/*
 * Reads the boot record and prints what lies outside the kept ranges, then lists the EFI
 * configuration tables it leads to. report_record_layout maps the whole record first, as both
 * reports read from it. Structures found by pointer are mapped as they are reached, and a failed
 * mapping ends the run inside map_or_fail.
 */
#include "record_layout_report.h"

#include "efi_config_table.h"
#include "physical_memory.h"
#include "probe_report.h"
#include "record_kept_ranges.h"

namespace {

constexpr uint64_t record_size = 0x1000;
constexpr uint64_t bp_setup_data = 0x250;
constexpr uint32_t setup_data_efi = 4;
constexpr uint64_t efi_node_tables = 16 + 0x10;  // node header, then the array's address
constexpr uint32_t efi_node_minimum = 0x18;
constexpr unsigned setup_data_limit = 64;  // a longer chain is taken for a loop
constexpr uint64_t table_count_limit = 1024;

// Appends "0x..." to text at *used (capacity checked by the caller).
void put_hex(char* text, unsigned* used, uint64_t value) {
  text[(*used)++] = '0';
  text[(*used)++] = 'x';
  // The top nibble sits at bit 60; skipping stops at shift 0, so zero prints as 0x0.
  int shift = 60;
  while (shift > 0 && ((value >> shift) & 0xf) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) text[(*used)++] = "0123456789abcdef"[(value >> shift) & 0xf];
}

void report_stray_bytes(uint64_t boot_params) {
  char text[512];
  unsigned used = 0;
  bool truncated = false;
  for (uint64_t offset = 0; offset < record_size;) {
    if (record_kept::kept(offset) || read_physical<uint8_t>(boot_params + offset) == 0) {
      ++offset;
      continue;
    }
    // A run ends at a zero byte, a kept byte or the record's end. Non-zero bytes from 0x54 to 0x57
    // print as 0x54+0x4, because 0x58 is kept.
    uint64_t end = offset;
    while (end < record_size && !record_kept::kept(end) && read_physical<uint8_t>(boot_params + end) != 0) ++end;
    // One item takes far less than 40 bytes, and the reserve also leaves space for the closing
    // ",..." and the NUL.
    if (used + 40 >= sizeof text) {
      truncated = true;
      break;
    }
    if (used) text[used++] = ',';
    put_hex(text, &used, offset);
    text[used++] = '+';
    put_hex(text, &used, end - offset);
    offset = end;
  }
  if (truncated) {
    text[used++] = ',';
    text[used++] = '.';
    text[used++] = '.';
    text[used++] = '.';
  }
  text[used] = '\0';
  report_raw("record_stray", used ? text : "none");
}

// The array a type-4 node names, when one does.
uint64_t efi_node_array(uint64_t boot_params) {
  uint64_t node = read_physical<uint64_t>(boot_params + bp_setup_data);
  for (unsigned n = 0; node && n < setup_data_limit; ++n) {
    // Only the 16-byte header is mapped until type and length show that the array field exists.
    map_or_fail(node, 16);
    const uint32_t type = read_physical<uint32_t>(node + 8);
    const uint32_t length = read_physical<uint32_t>(node + 12);
    if (type == setup_data_efi && length >= efi_node_minimum) {
      map_or_fail(node, efi_node_tables + 8);
      // A zero array address does not end the search; the walk goes on to the next node.
      if (const uint64_t array = read_physical<uint64_t>(node + efi_node_tables)) return array;
    }
    node = read_physical<uint64_t>(node);
  }
  return 0;
}

void report_configuration_table_list(uint64_t boot_params) {
  const uint64_t system_table = efi64_system_table(boot_params);
  if (!system_table) return;
  map_or_fail(system_table, 0x78);
  const uint64_t count = read_physical<uint32_t>(system_table + 0x68);
  uint64_t array = efi_node_array(boot_params);
  if (!array) array = read_physical<uint64_t>(system_table + 0x70);
  // An implausible count is dropped before it sizes a mapping; the limit allows 1024 * 24 = 24576
  // bytes.
  if (!array || count > table_count_limit) return;
  map_or_fail(array, count * 24);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t entry = array + i * 24;
    char text[64];
    unsigned used = 0;
    const auto digits = [&](uint64_t value, int count_of_digits) {
      for (int shift = 4 * (count_of_digits - 1); shift >= 0; shift -= 4)
        text[used++] = "0123456789abcdef"[(value >> shift) & 0xf];
    };
    // A GUID's first three fields are little-endian numbers, while its last eight bytes print in
    // memory order, with a dash after the second.
    digits(read_physical<uint32_t>(entry), 8);
    text[used++] = '-';
    digits(read_physical<uint16_t>(entry + 4), 4);
    text[used++] = '-';
    digits(read_physical<uint16_t>(entry + 6), 4);
    text[used++] = '-';
    for (int b = 0; b < 8; ++b) {
      if (b == 2) text[used++] = '-';
      digits(read_physical<uint8_t>(entry + 8 + b), 2);
    }
    text[used++] = ',';
    put_hex(text, &used, read_physical<uint64_t>(entry + 16));
    text[used] = '\0';
    report_raw("efi_config_table", text);
  }
}

}  // namespace

void report_record_layout(uint64_t boot_params) {
  map_or_fail(boot_params, record_size);
  report_stray_bytes(boot_params);
  report_configuration_table_list(boot_params);
}
