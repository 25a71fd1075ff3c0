// Acceptance of memory the firmware left unaccepted. This image does not
// read the unaccepted-memory table yet and knows no platform that can
// accept memory: the decompressor never finds a table, and a request to
// accept a range halts (as on hardware without confidential-computing
// support).
#pragma once

#include <stdint.h>

#include "unaccepted_memory_table.h"

// The table in use (the UEFI stub sets it when it creates or finds one).
extern unaccepted_memory_table* unaccepted_table_pointer;

// Looks the table up for the active record; false when there is none.
bool find_unaccepted_memory_table();

// Accepts every still-unaccepted unit overlapping [start, start + size).
void accept_memory_via_bitmap(uint64_t start, uint64_t size);

// Accepts [start, end) on the platform at hand; does not return when it
// cannot. Without TDX or SNP support it halts with "Cannot accept memory:
// unknown platform".
void accept_memory_range(uint64_t start, uint64_t end);
