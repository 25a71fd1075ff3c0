#include "acpi_facts_report.h"

#include "efi_config_table.h"
#include "physical_memory.h"
#include "probe_report.h"

namespace {

constexpr uint64_t bp_acpi_rsdp_addr = 0x70;
constexpr uint64_t bp_ext_cmd_line_ptr = 0xc8;
constexpr uint64_t bp_cmd_line_ptr = 0x228;
constexpr uint64_t bp_setup_data = 0x250;
constexpr uint32_t setup_data_indirect = 0x80000000;
constexpr unsigned setup_data_limit = 64;  // a longer chain is taken for a loop
// The ACPI 2.0 configuration table's GUID as stored.
constexpr uint8_t acpi20_guid[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                                     0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};

// A candidate is "RSD PTR " with a byte sum of 0 over 20 bytes and, from
// revision 2 on, over 36 bytes.
bool valid_rsdp(uint64_t at) {
  static constexpr char signature[] = "RSD PTR ";
  for (unsigned i = 0; i < 8; ++i)
    if (read_physical<char>(at + i) != signature[i]) return false;
  uint8_t sum = 0;
  for (unsigned i = 0; i < 20; ++i) sum = static_cast<uint8_t>(sum + read_physical<uint8_t>(at + i));
  if (sum) return false;
  if (read_physical<uint8_t>(at + 15) < 2) return true;
  for (unsigned i = 20; i < 36; ++i) sum = static_cast<uint8_t>(sum + read_physical<uint8_t>(at + i));
  return sum == 0;
}

uint64_t scan(uint64_t start, uint64_t length) {
  map_or_fail(start, length + 36);
  for (uint64_t at = start; at < start + length; at += 16)
    if (valid_rsdp(at)) return at;
  return 0;
}

uint64_t own_rsdp_scan() {
  map_or_fail(0, 0x1000);
  // The compiler must not treat the fixed address as a null pointer's
  // neighbourhood: hide the constant from it.
  uint64_t ebda_pointer = 0x40e;
  asm("" : "+r"(ebda_pointer));
  const uint16_t segment = read_physical<uint16_t>(ebda_pointer);
  if (segment > 0x40)
    if (const uint64_t found = scan(uint64_t{segment} * 16, 1024)) return found;
  return scan(0xe0000, 0x20000);
}

// Each setup_data node: its address, type and data length; for an
// indirect node also its block's address and length.
void report_setup_data_nodes(uint64_t boot_params) {
  uint64_t node = read_physical<uint64_t>(boot_params + bp_setup_data);
  for (unsigned n = 0; node && n < setup_data_limit; ++n) {
    map_or_fail(node, 16);
    const uint32_t type = read_physical<uint32_t>(node + 8);
    const uint32_t length = read_physical<uint32_t>(node + 12);
    map_or_fail(node, 16 + length);
    char value[96];
    unsigned used = 0;
    const auto hex = [&](uint64_t v) {
      value[used++] = '0';
      value[used++] = 'x';
      int shift = 60;
      while (shift > 0 && ((v >> shift) & 0xf) == 0) shift -= 4;
      for (; shift >= 0; shift -= 4) value[used++] = "0123456789abcdef"[(v >> shift) & 0xf];
    };
    hex(node);
    value[used++] = ',';
    hex(type);
    value[used++] = ',';
    hex(length);
    if (type == setup_data_indirect && length >= 24) {
      value[used++] = ',';
      hex(read_physical<uint64_t>(node + 16 + 16));
      value[used++] = ',';
      hex(read_physical<uint64_t>(node + 16 + 8));
    }
    value[used] = '\0';
    report_raw("setup_data_node", value);
    node = read_physical<uint64_t>(node);
  }
}

}  // namespace

void report_acpi_facts(uint64_t boot_params) {
  report_hex("acpi_rsdp", read_physical<uint64_t>(boot_params + bp_acpi_rsdp_addr));
  report_hex("acpi_rsdp_scan", own_rsdp_scan());
  report_hex("efi_acpi20", find_config_table(boot_params, acpi20_guid));
  report_hex("boot_params", boot_params);
  report_hex("cmdline_addr", read_physical<uint32_t>(boot_params + bp_cmd_line_ptr) |
                                 uint64_t{read_physical<uint32_t>(boot_params + bp_ext_cmd_line_ptr)} << 32);
  report_setup_data_nodes(boot_params);
}
