// The table of memory the firmware left unaccepted: created before the
// exit from boot services, filled from the final memory map after it.
#pragma once

#include <stdint.h>

#include "efi_types.h"
#include "memory_acceptance.h"
#include "stub_memory.h"
#include "unaccepted_memory_table.h"

// Takes a table a boot loader installed (version 1 only), or creates one
// covering the unaccepted descriptors of snapshot (none: no table) and
// installs it. Sets unaccepted_table_pointer.
efi_status allocate_unaccepted_table(uint64_t descriptor_count, boot_memory_map* snapshot);

// Records the unaccepted range [start, end) of the final map in the table
// in use: whole units inside the bitmap get their bits set; the rest, a
// range shorter than two units, and every range when there is no table
// are accepted at once through accept_memory_range. Runs after
// ExitBootServices.
void record_unaccepted_range(uint64_t start, uint64_t end);

// The same on a given table with a given way of accepting memory.
using accept_range_function = void (*)(uint64_t start, uint64_t end);
void record_unaccepted_range_in(unaccepted_memory_table* table, uint64_t start, uint64_t end,
                                accept_range_function accept);

// The bits are set with bitmap_set_range (memory_acceptance.h), the same
// operation the decompressor's acceptance clears them with.
