// Test support: runs an exception entry stub on the host as the processor
// would enter it (exception_entry_harness64.S).
#pragma once

#include <stdint.h>

extern "C" void enter_exception_entry(void (*entry)(), uint64_t error_code, uint64_t push_error_code, uint64_t rip,
                                      uint64_t* registers_after);

// The value each of the fifteen saved registers holds when the stub is
// entered, i in the order of exception_register_frame.
inline constexpr uint64_t exception_harness_pattern(unsigned i) { return 0x0101010101010101ull * (i + 1); }
