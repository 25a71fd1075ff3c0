/*
 * Reports the record's cc_blob field on any boot, then, on a 64-bit EFI boot, looks up the
 * unaccepted-memory table by GUID and prints its header fields and bitmap. The bitmap directly
 * follows the 24-byte header and is mapped separately, once its length is known. Set bits are
 * merged into runs collected in one fixed-size buffer.
 */
#include "confidential_facts_report.h"

#include "efi_config_table.h"
#include "physical_memory.h"
#include "probe_report.h"

namespace {

constexpr uint64_t bp_cc_blob_address = 0x13c;
// The unaccepted-memory table's GUID as stored.
constexpr uint8_t unaccepted_guid[16] = {0x3c, 0xde, 0xd1, 0xd5, 0x5c, 0x10, 0xf9, 0x44,
                                         0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31};
constexpr uint64_t bitmap_read_limit = 4096;

// Appends the decimal value to text at *used (room for 20 digits assumed).
void decimal(char* text, unsigned* used, uint64_t value) {
  // 20 digits hold the largest 64-bit value; they come out lowest first and are copied backwards.
  char digits[20];
  unsigned n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) text[(*used)++] = digits[--n];
}

void report_set_bits(uint64_t bitmap, uint64_t length) {
  if (length > bitmap_read_limit) length = bitmap_read_limit;
  // An empty bitmap still maps one byte; the loop then finds nothing and reports none.
  map_or_fail(bitmap, length ? length : 1);
  char value[512];
  unsigned used = 0;
  const uint64_t bits = length * 8;
  for (uint64_t n = 0; n < bits;) {
    if (!((read_physical<uint8_t>(bitmap + n / 8) >> (n % 8)) & 1)) {
      ++n;
      continue;
    }
    // The end is inclusive: a first byte of 0x0e gives 1-3.
    uint64_t end = n;
    while (end + 1 < bits && ((read_physical<uint8_t>(bitmap + (end + 1) / 8) >> ((end + 1) % 8)) & 1)) ++end;
    // A run needs at most 42 characters: a comma, two 20-digit numbers and a dash. Later runs are
    // dropped.
    if (used + 44 >= sizeof value) break;  // the report line is full
    if (used) value[used++] = ',';
    decimal(value, &used, n);
    if (end != n) {
      value[used++] = '-';
      decimal(value, &used, end);
    }
    n = end + 1;
  }
  if (!used) {
    report_raw("unaccepted_set", "none");
    return;
  }
  value[used] = '\0';
  report_raw("unaccepted_set", value);
}

}  // namespace

void report_confidential_facts(uint64_t boot_params) {
  report_hex("cc_blob", read_physical<uint32_t>(boot_params + bp_cc_blob_address));
  if (!efi64_boot(boot_params)) return;
  const uint64_t table = find_config_table(boot_params, unaccepted_guid);
  if (!table) {
    report_raw("unaccepted_table", "none");
    return;
  }
  map_or_fail(table, 24);
  report_hex("unaccepted_base", read_physical<uint64_t>(table + 8));
  report_hex("unaccepted_unit", read_physical<uint32_t>(table + 4));
  const uint64_t length = read_physical<uint64_t>(table + 16);
  report_decimal("unaccepted_length", length);
  report_set_bits(table + 24, length);
}
