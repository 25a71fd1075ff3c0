/*
 * Keeps a bitmap with one bit per unit of memory that is still unaccepted, so that accepting it
 * can be put off. allocate_unaccepted_table must run first, while boot services exist: it adopts
 * or creates the table and stores it in unaccepted_table_pointer. record_unaccepted_range later
 * passes that pointer on, and record_unaccepted_range_in trims each range to what the bitmap can
 * express, accepting the trimmed parts at once.
 */
#include "unaccepted_memory_recording.h"

#include "memory_acceptance.h"
#include "memory_routines.h"
#include "stub_console.h"
#include "stub_firmware.h"

namespace {

uint64_t align_down(uint64_t value, uint64_t unit) { return value / unit * unit; }
// value + unit - 1 must fit in 64 bits. With a 2 MiB unit, 5 MiB becomes 6 MiB.
uint64_t align_up(uint64_t value, uint64_t unit) { return align_down(value + unit - 1, unit); }

constexpr uint64_t bitmap_byte_reach = 8 * uint64_t{unaccepted_memory_unit};  // 16 MiB

}  // namespace

efi_status allocate_unaccepted_table(uint64_t count, boot_memory_map* snapshot) {
  if (void* existing = find_config_table(unaccepted_memory_table_guid)) {
    auto* table = static_cast<unaccepted_memory_table*>(existing);
    if (table->version != unaccepted_memory_table_version) {
      stub_print(STUB_ERROR "ERROR: Unknown version of unaccepted memory table\n");
      return efi_unsupported;
    }
    unaccepted_table_pointer = table;
    return efi_success;
  }

  // One span from the lowest to the highest unaccepted address, including any other memory in
  // between. highest stays 0 when no descriptor matches.
  uint64_t lowest = ~uint64_t{0}, highest = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const efi_memory_descriptor& d = *descriptor_at(snapshot, i);
    if (d.type != efi_unaccepted_memory) continue;
    const uint64_t end = d.physical_start + d.number_of_pages * efi_page_size;
    if (d.physical_start < lowest) lowest = d.physical_start;
    if (end > highest) highest = end;
  }
  if (highest == 0) return efi_success;

  const uint64_t base = align_down(lowest, unaccepted_memory_unit);
  const uint64_t end = align_up(highest, unaccepted_memory_unit);
  const uint64_t bitmap_size = (end - base + bitmap_byte_reach - 1) / bitmap_byte_reach;

  pool_pointer<unaccepted_memory_table> table;
  efi_status status =
      allocate_pool(efi_acpi_reclaim_memory, sizeof(unaccepted_memory_table) + bitmap_size, table.out());
  if (efi_failed(status)) {
    stub_print(STUB_ERROR "ERROR: Failed to allocate unaccepted memory config table\n");
    return status;
  }
  table->version = unaccepted_memory_table_version;
  table->unit_size = unaccepted_memory_unit;
  table->base = base;
  table->bitmap_size = bitmap_size;
  // Bits start clear; the ranges are recorded later, from the final map.
  memory_fill(table->bitmap, 0, bitmap_size);

  status = boot_services()->install_configuration_table(&unaccepted_memory_table_guid, table.get());
  if (efi_failed(status)) {
    stub_print(STUB_ERROR "ERROR: Failed to install unaccepted memory config table!\n");
    return status;
  }
  // Ownership is given up only once the firmware holds the table; on the failure return above,
  // table still frees it.
  unaccepted_table_pointer = table.release();
  return efi_success;
}

void record_unaccepted_range_in(unaccepted_memory_table* table, uint64_t start, uint64_t end,
                                accept_range_function accept) {
  if (end <= start) return;
  const uint64_t unit = table ? table->unit_size : 0;
  // Unit 0 stands for no table and would also divide by zero below. Two units always hold one
  // whole aligned unit, so the rounding cannot cross over; 5 to 5.5 MiB would round its start up
  // to 6 MiB, past its end.
  if (unit == 0 || end - start < 2 * unit) {
    accept(start, end);
    return;
  }
  if (start % unit) {
    const uint64_t aligned = align_up(start, unit);
    accept(start, aligned);
    start = aligned;
  }
  if (end % unit) {
    const uint64_t aligned = align_down(end, unit);
    accept(aligned, end);
    end = aligned;
  }
  const uint64_t base = table->base;
  if (start < base) {
    // A range wholly below the base is accepted up to its own end, and the check after this block
    // then returns.
    accept(start, base < end ? base : end);
    start = base;
  }
  if (end <= base) return;
  // What lies beyond the bitmap's reach is accepted now; only the part of
  // the range that is there, never memory outside the range.
  // A loader's table is taken on its version alone: a length whose reach
  // does not fit in 64 bits reaches to the end of the address space.
  const uint64_t limit = ~uint64_t{0} - base;
  // Compared by division because the product could overflow. Capping at limit also keeps base +
  // reach within 64 bits.
  const uint64_t reach = table->bitmap_size > limit / 8 / unit ? limit : table->bitmap_size * 8 * unit;
  // With base 0 and a one-byte bitmap the reach is 16 MiB: 8 to 40 MiB has 16 to 40 accepted and 8
  // to 16 recorded as bits 4 to 7.
  if (end - base > reach) {
    const uint64_t from = start > base + reach ? start : base + reach;
    accept(from, end);
    end = base + reach;
    if (end <= start) return;
  }
  bitmap_set_range(table->bitmap, (start - base) / unit, (end - start) / unit);
}

void record_unaccepted_range(uint64_t start, uint64_t end) {
  record_unaccepted_range_in(unaccepted_table_pointer, start, end, accept_memory_range);
}
