// Where the kernel proper goes: the physical output address and the
// virtual address it will run at.
#pragma once

#include <stdint.h>

// input, input_size: the payload in the moved image; output_in_out: the
// load address on entry, the chosen address on return; output_size: the
// bytes the kernel proper needs (2 MiB multiple); virtual_out: the chosen
// virtual address. This image does not randomize yet: it behaves as with
// "nokaslr", keeping the load address and the linked virtual address
// (16 MiB).
void choose_random_placement(const uint8_t* input, uint64_t input_size, uint64_t* output_in_out, uint64_t output_size,
                             uint64_t* virtual_out);

inline constexpr uint64_t kernel_default_virtual_address = 0x1000000;
