/*
 * Walks a bitmap of unaccepted units, has the platform accept each run of set bits that overlaps
 * the requested range, and then clears those bits. The table holding the bitmap is found through
 * the EFI configuration tables and kept in unaccepted_table_pointer; while that pointer is null
 * the walk returns at once. Accepting goes to TDX if its signature is present, otherwise to
 * SEV-SNP. A refused or impossible accept halts with a message, so callers have no error to check.
 */
#include "memory_acceptance.h"

#include "boot_record.h"
#include "bounded_formatter.h"
#include "early_console.h"
#include "ghcb_protocol.h"
#include "sev_guest.h"
#include "tdx_guest.h"

namespace {

// Sets (value true) or clears bits first to first + count - 1: the masked
// head and tail bytes, whole bytes between them.
void bitmap_write_range(uint8_t* bitmap, uint64_t first, uint64_t count, bool value) {
  if (count == 0) return;
  const uint64_t last = first + count - 1;
  const uint64_t first_byte = first / 8, last_byte = last / 8;
  const uint8_t head_mask = static_cast<uint8_t>(0xff << (first % 8));
  // For last = 9 the shift is 7 - 1 = 6 and the mask 0x03, which keeps bits 8 and 9.
  const uint8_t tail_mask = static_cast<uint8_t>(0xff >> (7 - last % 8));
  const auto write = [&](uint64_t byte, uint8_t mask) {
    bitmap[byte] = value ? static_cast<uint8_t>(bitmap[byte] | mask) : static_cast<uint8_t>(bitmap[byte] & ~mask);
  };
  // With both ends in one byte the masks must be combined: bits 3 to 4 give 0xf8 & 0x1f = 0x18.
  // Writing them one after the other would change the neighbouring bits too.
  if (first_byte == last_byte) {
    write(first_byte, head_mask & tail_mask);
    return;
  }
  write(first_byte, head_mask);
  for (uint64_t b = first_byte + 1; b < last_byte; ++b) bitmap[b] = value ? 0xff : 0;
  write(last_byte, tail_mask);
}

}  // namespace

void bitmap_set_range(uint8_t* bitmap, uint64_t first, uint64_t count) {
  bitmap_write_range(bitmap, first, count, true);
}

void bitmap_clear_range(uint8_t* bitmap, uint64_t first, uint64_t count) {
  bitmap_write_range(bitmap, first, count, false);
}

namespace {

uint64_t find_next(const uint8_t* bitmap, uint64_t limit, uint64_t from, bool set) {
  for (uint64_t n = from; n < limit;) {
    const uint8_t byte = set ? bitmap[n / 8] : static_cast<uint8_t>(~bitmap[n / 8]);
    // A whole byte without the bit sought is skipped at once.
    if (n % 8 == 0 && byte == 0) {
      n += 8;
      continue;
    }
    if ((byte >> (n % 8)) & 1) return n;
    ++n;
  }
  // The byte-wise skip can carry n past limit, so limit is returned rather than n.
  return limit;
}

[[noreturn]] void invalid_table() { fatal_error_halt("Unaccepted memory table has an invalid unit size or length"); }

}  // namespace

uint64_t bitmap_find_next_set(const uint8_t* bitmap, uint64_t limit, uint64_t from) {
  return find_next(bitmap, limit, from, true);
}

uint64_t bitmap_find_next_clear(const uint8_t* bitmap, uint64_t limit, uint64_t from) {
  return find_next(bitmap, limit, from, false);
}

bool find_unaccepted_memory_table() {
  const boot_parameter_record* record = active_boot_record;
  if (!record || efi_boot_kind(record) == efi_boot_none) return false;
  uint64_t array;
  uint32_t count;
  if (efi_config_table_array(record, &array, &count)) {
    console_warn("EFI config table not found.");
    return false;
  }
  const uint64_t address = lookup_vendor_table(record, array, count, unaccepted_memory_guid);
  if (!address) return false;
  auto* table = reinterpret_cast<unaccepted_memory_table*>(static_cast<uintptr_t>(address));
  if (table->version != unaccepted_memory_table_version)
    fatal_error_halt("Unknown version of unaccepted memory table\n");
  // Stored only after the version check, so the walk does not read a table whose layout is
  // unknown.
  unaccepted_table_pointer = table;
  return true;
}

void accept_memory_via_bitmap(uint64_t start, uint64_t size) {
  unaccepted_memory_table* table = unaccepted_table_pointer;
  if (!table) return;
  // The fields are checked before any arithmetic: a loader's table is
  // taken on its version alone.
  const uint64_t unit = table->unit_size;
  const uint64_t base = table->base;
  if (unit == 0 || unit % 4096) invalid_table();
  const uint64_t bits = table->bitmap_size * 8;
  // Dividing back exposes a wrapped product: a bitmap_size of 2^61 makes bits 0, and 0 / 8 differs
  // from it. The second test bounds bits * unit without computing it, and an empty bitmap skips
  // that division by zero.
  if (bits / 8 != table->bitmap_size || (bits && unit > ~uint64_t{0} / bits)) invalid_table();
  const uint64_t reach = bits * unit;
  if (base > ~uint64_t{0} - reach) invalid_table();
  // The caller's range, not the table, is at fault here.
  if (size > ~uint64_t{0} - start)
    fatal_error_formatted("Cannot accept memory: 0x%lx bytes at 0x%lx reach past the end of the address space\n",
                          size, start);

  const uint64_t end = start + size;
  if (end < base) return;
  // From here on s and e are offsets from base, clipped to what the bitmap describes; memory
  // outside it is left alone.
  const uint64_t s = (start > base ? start : base) - base;
  uint64_t e = end - base;
  if (e > reach) e = reach;
  if (s >= e) return;
  uint64_t first = s / unit;
  // Rounded up so that a partly covered last unit counts whole: with 2 MiB units, e = 3 MiB gives
  // 1 + 1 = 2.
  const uint64_t limit = e / unit + (e % unit ? 1 : 0);
  while (first < limit) {
    const uint64_t a = bitmap_find_next_set(table->bitmap, limit, first);
    if (a == limit) break;
    const uint64_t b = bitmap_find_next_clear(table->bitmap, limit, a + 1);
    // Accepting comes before clearing: a failure halts inside the call, so a cleared bit means the
    // unit was accepted.
    accept_memory_range(base + a * unit, base + b * unit);
    bitmap_clear_range(table->bitmap, a, b - a);
    // Bit b is either clear or the limit itself, so the search resumes behind it.
    first = b + 1;
  }
}

void accept_memory_range(uint64_t start, uint64_t end) {
  // A negative TDX answer is cached as well, so the signature is looked for once.
  if (!tdx_guest_checked) {
    tdx_guest_present = tdx_signature_present() ? 1 : 0;
    tdx_guest_checked = 1;
  }
  if (tdx_guest_present) {
    if (!tdx_accept_range(start, end)) fatal_error_formatted("TDX: Failed to accept memory\n");
    return;
  }
  if (detect_snp_guest()) {
    validate_snp_pages(start, end);
    return;
  }
  fatal_error_halt("Cannot accept memory: unknown platform\n");
}

void fatal_error_formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  stub_vsnprintf(fatal_error_buffer, sizeof fatal_error_buffer, format, args);
  va_end(args);
  size_t length = 0;
  while (length < sizeof fatal_error_buffer - 1 && fatal_error_buffer[length]) ++length;
  // The length test keeps an empty message from indexing before the buffer.
  if (length && fatal_error_buffer[length - 1] == '\n') fatal_error_buffer[length - 1] = 0;
  fatal_error_halt(fatal_error_buffer);
}
