// Access to the boot_parameter_record in use and its clean-up.
#pragma once

#include <stdint.h>

#include "boot_parameter_record.h"
#include "record_preserve_table.h"

// The record in use: every reader of the command line, the console cursor
// and the EFI or ACPI fields goes through it. Null until an entry (or the
// UEFI stub) sets it.
extern boot_parameter_record* active_boot_record;

// When the record's sentinel byte is non-zero, every byte outside the
// table's ranges becomes 0 (the sentinel included); the ranges keep their
// contents. Does nothing when the sentinel is 0.
void sanitize_boot_record(boot_parameter_record* record, const record_preserve_table* table);

// The command line address of the active record; 0 when there is no
// command line (or no active record).
uint64_t command_line_address();
