/*
 * Cleans a boot record by gathering the ranges to keep in a zeroed scratch buffer and copying that
 * buffer back over the record, and looks up the command line address through the active record.
 */
#include "boot_record.h"

#include "core_state.h"
#include "memory_routines.h"

const record_preserve_table decompressor_preserve_table = record_preserve_ranges;
const record_preserve_table paging_switch_preserve_table = record_preserve_ranges;

void sanitize_boot_record(boot_parameter_record* record, const record_preserve_table* table) {
  if (record->sentinel == 0) return;
  auto* bytes = reinterpret_cast<uint8_t*>(record);
  memory_fill(sanitize_scratch, 0, sizeof sanitize_scratch);
  for (const preserve_range& r : table->ranges) {
    uint32_t offset = r.offset, length = r.length;
    // Testing the offset first keeps the subtraction from wrapping; a range running past the
    // record's end is skipped whole, not clipped.
    if (offset >= boot_parameter_record_size || length > boot_parameter_record_size - offset) continue;
    memory_copy(sanitize_scratch + offset, bytes + offset, length);
  }
  memory_copy(bytes, sanitize_scratch, sizeof sanitize_scratch);
}

uint64_t command_line_address() {
  const boot_parameter_record* record = active_boot_record;
  if (!record) return 0;
  return command_line_address(*record);
}
