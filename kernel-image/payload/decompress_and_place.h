// The payload road shared by the boot-protocol path and the UEFI stub:
// inflate the image's payload, place the kernel proper's segments and
// relocate it for the virtual address it will run at.
#pragma once

#include <stdint.h>

#include "early_console.h"

inline constexpr uint64_t decompress_failed = ~uint64_t{0};

// output: the output buffer (physical address, 2 MiB aligned, at least
// max(decompressed_length, memory_footprint) bytes); virtual_address:
// where the kernel will run, 2 MiB aligned (16 MiB: as linked). Returns
// the entry's offset from output (e_entry - 16 MiB), or decompress_failed
// after reporting a null output, an allocation failure or a gzip-layer
// failure through callback (which may return). Failures of the ELF image
// and the relocation table halt through fatal_error_halt whoever the
// caller is.
uint64_t decompress_and_place_kernel(void* output, uint64_t virtual_address, error_callback callback);
