// The body of the boot-protocol road after the self-move and the initial
// identity map: record clean-up, console, placement and its checks,
// decompression, and the hand-over address.
#pragma once

#include <stdint.h>

#include "boot_parameter_record.h"

// record: the loader's boot_parameter_record; output: the window start
// (the load address aligned up to kernel_alignment, at least 16 MiB).
// Returns the absolute entry address of the kernel proper, to be jumped to
// with rsi = record; the kernel's whole destination [output, output +
// max(decompressed_length, memory_footprint) aligned up to 2 MiB) is then
// identity mapped. Does not return on a fatal error.
extern "C" uint64_t decompress_kernel_main(boot_parameter_record* record, uint64_t output);

// The checks of the chosen destination, in this order, each halting with
// its message: output and virtual_address 2 MiB aligned, the image (whose
// boot heap is at heap_address) below 2^46, virtual_address + needed
// within the kernel mapping area.
void check_kernel_destination(uint64_t output, uint64_t virtual_address, uint64_t needed, uint64_t heap_address);

// Where the kernel proper must fit: virtual address + needed at most this.
inline constexpr uint64_t kernel_mapping_area_size = 0x40000000;
// The moved image (and its boot heap) must lie below this.
inline constexpr uint64_t decompressor_address_limit = 1ull << 46;
