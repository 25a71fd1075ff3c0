// The 16-bit set-up's main sequence, entered from real_mode_setup_entry
// (setup_entry16.S) with the zero-initialised data cleared.
#pragma once

extern "C" [[noreturn]] void real_mode_setup_main();

// The steps before the disk data, video and the switch, in order: header
// copy, old command-line protocol, serial console, heap, processor check,
// target mode, memory map, keyboard, SpeedStep data. Halts (with its
// message) on a processor that cannot run the kernel proper.
void collect_setup_facts();
