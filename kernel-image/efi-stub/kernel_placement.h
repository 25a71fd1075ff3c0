// Where the kernel proper goes under UEFI: a randomized (unless
// "nokaslr") 2 MiB-aligned physical allocation at or above 16 MiB and a
// randomized virtual address, then decompression, placement and
// relocation into it and the protection of its code.
#pragma once

#include <stdint.h>

#include "boot_parameter_record.h"
#include "efi_types.h"

struct placed_kernel_memory {
  efi_physical_address base;
  uint64_t size;  // bytes allocated at base
  uint64_t virtual_address;
  uint64_t entry_offset;  // of the kernel's entry from base
};

inline constexpr uint64_t kernel_placement_alignment = 0x200000;
inline constexpr uint64_t kernel_lowest_address = 0x1000000;
inline constexpr uint64_t kernel_virtual_window = 0x3f000000;

// The allocation the kernel proper needs: max(decompressed length, memory
// footprint) rounded up to 2 MiB.
uint64_t kernel_allocation_size();

// The virtual address a 64-bit seed gives (only its upper half counts).
uint64_t randomized_virtual_address(uint64_t seed);

// The first of the command-line options that turn physical randomization
// off ("mem=", "memmap=", "hugepages=", in that order) that occurs at the
// start of the line or after a blank, or null. An occurrence inside
// another word is passed over and the search goes on.
const char* find_kaslr_off_option(const char* command_line);

// Chooses, allocates, decompresses and protects. On failure nothing stays
// allocated and the status is returned (messages of the decompressor's
// callback and of the protection are printed on the way).
efi_status kernel_placement(boot_parameter_record* record, const char* kaslr_off_option, placed_kernel_memory* placed);

// The error callback handed to the decompressor: prints "WARNING:
// Decompression failed: " and the text (level 4) and returns.
void report_decompression_error(const char* message);
