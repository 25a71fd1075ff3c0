// The last step of the set-up: A20 open, interrupts and the coprocessor
// quiet, then protected mode and the 32-bit entry at code32_start with
// the record's linear address.
#pragma once

#include "a20_gate16.h"

[[noreturn]] void go_to_protected_mode();

// The steps before the switch itself: the loader's hook (or interrupts and
// NMI off), A20 (halting with a message when it stays closed), the
// coprocessor reset and the interrupt masks.
void prepare_protected_mode(const a20_timing& timing = a20_default_timing);
