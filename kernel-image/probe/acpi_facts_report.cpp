#include "acpi_facts_report.h"

#include "physical_memory.h"
#include "probe_report.h"

namespace {

constexpr uint64_t bp_acpi_rsdp_addr = 0x70;
constexpr uint64_t bp_ext_cmd_line_ptr = 0xc8;
constexpr uint64_t bp_cmd_line_ptr = 0x228;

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
  const uint16_t segment = read_physical<uint16_t>(0x40e);
  if (segment > 0x40)
    if (const uint64_t found = scan(uint64_t{segment} * 16, 1024)) return found;
  return scan(0xe0000, 0x20000);
}

}  // namespace

void report_acpi_facts(uint64_t boot_params) {
  report_hex("acpi_rsdp", read_physical<uint64_t>(boot_params + bp_acpi_rsdp_addr));
  report_hex("acpi_rsdp_scan", own_rsdp_scan());
  report_hex("boot_params", boot_params);
  report_hex("cmdline_addr", read_physical<uint32_t>(boot_params + bp_cmd_line_ptr) |
                                 uint64_t{read_physical<uint32_t>(boot_params + bp_ext_cmd_line_ptr)} << 32);
}
