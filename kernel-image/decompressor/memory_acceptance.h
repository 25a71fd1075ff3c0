// Acceptance of memory the firmware left unaccepted. This image does not
// read the unaccepted-memory table yet: there is never one, so nothing is
// accepted.
#pragma once

#include <stdint.h>

struct unaccepted_memory_table;
extern unaccepted_memory_table *unaccepted_table_pointer;

// Looks the table up for the active record; false when there is none.
bool find_unaccepted_memory_table();

// Accepts every still-unaccepted unit overlapping [start, start + size).
void accept_memory_via_bitmap(uint64_t start, uint64_t size);
