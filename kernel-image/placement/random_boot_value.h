// A 64-bit value that differs from boot to boot: the banner and the active
// boot record mixed with RDRAND and the time-stamp counter (or the 8254
// timer when the processor has neither), then folded. Used for the
// randomized placement of the kernel proper, by the decompressor and by
// the UEFI stub.
#pragma once

#include <stdint.h>

// purpose ("Physical", "Virtual", "EFI") only names the caller; it has no
// effect on the value.
uint64_t random_boot_value(const char* purpose);

// How many times RDRAND is tried before the value goes without it.
inline constexpr unsigned rdrand_attempts = 10;
