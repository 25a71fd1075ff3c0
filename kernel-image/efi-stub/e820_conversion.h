// The final EFI memory map turned into the boot record's e820 table, with
// the entries beyond the record's 128 in a setup_data extension reserved
// before the exit. Runs after ExitBootServices: no firmware call.
#pragma once

#include <stdint.h>

#include "boot_parameter_record.h"
#include "efi_types.h"
#include "setup_data.h"

// The extension reserved before the exit: its setup_data header and room
// for capacity entries after it.
struct e820_extension {
  setup_data* node;
  uint64_t capacity;  // entries
};

// Bytes of an extension with room for entries entries.
inline constexpr uint64_t e820_extension_bytes(uint64_t entries) {
  return sizeof(setup_data) + entries * sizeof(e820_entry);
}

// Converts the map efi_info describes into record's e820 table (sets
// alt_mem_k, e820_entries and, beyond 128 entries, fills the extension and
// appends it to the setup_data chain). Adjacent descriptors of the same
// e820 type become one entry; unaccepted memory is recorded through
// record_unaccepted_range and counts as RAM. EFI_BUFFER_TOO_SMALL when an
// entry beyond 128 finds no room in the extension (nothing is appended to
// the chain then).
efi_status convert_memory_map_to_e820(boot_parameter_record* record, const e820_extension& extension);
