#include "memory_acceptance.h"

#include "early_console.h"

bool find_unaccepted_memory_table() { return false; }

void accept_memory_via_bitmap(uint64_t, uint64_t) {}

void accept_memory_range(uint64_t, uint64_t) { fatal_error_halt("Cannot accept memory: unknown platform"); }
