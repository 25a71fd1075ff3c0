// Opening the A20 address line, so that memory above 1 MiB is reachable
// without wrapping.
#pragma once

#include <stdint.h>

// How long each step waits; the set-up uses a20_default_timing.
struct a20_timing {
  uint32_t short_test_loops;  // after nothing, the BIOS and the controller wait
  uint32_t long_test_loops;   // after the controller command and port 0x92
  uint32_t attempts;
};
inline constexpr a20_timing a20_default_timing = {32, 0x200000, 255};

// The delay between port accesses: a write to the unused port 0x80.
void io_delay();

// True when the line is open: a counter written at linear 0x200 is not
// seen at 0x100200 within loops tries. The word at 0x200 is restored.
bool a20_test(uint32_t loops);

// Tries the BIOS, the keyboard controller and port 0x92 in turn until the
// line opens; false when it stays closed.
bool enable_a20(const a20_timing& timing = a20_default_timing);
