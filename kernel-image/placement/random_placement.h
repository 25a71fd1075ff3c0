// Where the kernel proper goes: a random physical output address among
// the usable memory no other boot data occupies, and a random virtual
// address inside the kernel mapping area.
#pragma once

#include <stdint.h>

#include "acpi_root_pointer.h"

inline constexpr uint64_t kernel_default_virtual_address = 0x1000000;

// input, input_size: the payload in the moved image; output_in_out: the
// load address on entry, the chosen address on return; output_size: the
// bytes the kernel proper needs (2 MiB multiple); virtual_out: the chosen
// virtual address (16 MiB when randomization is off). "nokaslr" keeps
// both; every other failure keeps the load address with a warning on the
// console. Sets loadflags bit 1 of the active record unless "nokaslr".
void choose_random_placement(const uint8_t* input, uint64_t input_size, uint64_t* output_in_out, uint64_t output_size,
                             uint64_t* virtual_out);

// A range [start, start + size).
struct memory_range {
  uint64_t start;
  uint64_t size;
};

// A run of 2 MiB-aligned candidate addresses: address, address + 2 MiB ...
struct slot_span {
  uint64_t address;
  uint64_t slots;
};

inline constexpr unsigned avoided_range_count = 8;
inline constexpr unsigned memmap_region_capacity = 4;
inline constexpr unsigned slot_span_capacity = 100;
inline constexpr unsigned placement_command_line_capacity = 2048;

enum avoided_range_index : unsigned {
  avoided_payload = 0,  // the payload up to the end of the image's window
  avoided_ramdisk = 1,  // the initial RAM disk
  avoided_cmdline = 2,  // the command line and its NUL
  avoided_record = 3,   // the boot_parameter_record
  avoided_memmap = 4,   // [4..7]: "memmap=size$start" reservations
};

struct placement_variables {
  memory_range avoided[avoided_range_count];  // size 0: unused
  uint64_t memory_limit;                      // addresses at or above it are not used
  unsigned memmap_regions;                    // reservations stored in avoided[4..]
  bool memmap_too_many;                       // one memmap argument named more than fit
  bool gigantic_page_size_named;              // "hugepagesz=1G" seen last
  uint64_t gigantic_pages_to_keep;            // 1 GiB pages still to keep out of the slots
  unsigned immovable_count;                   // entries of immovable_ranges in use
  slot_span spans[slot_span_capacity];
  unsigned span_count;
  uint64_t slot_total;
  char command_line[placement_command_line_capacity];  // the scanned copy of the command line
  // Set by the caller before choose_random_placement: the kernel runs with
  // 5-level paging (a higher address limit).
  bool five_level_paging;
  // Set by the caller: EFI memory marked specific-purpose may hold the
  // kernel (otherwise it is left to the drivers it is meant for).
  bool specific_purpose_usable;
};

// Internal steps, offered to the tests. clip_memory_region processes
// region within the immovable ranges (whole when there are none) and
// returns whether the slot table is full; store_slot_span stores
// [region.start, region.start + region.size) keeping whole gigabytes for
// the 1 GiB pages still to keep.
bool clip_memory_region(memory_range region, uint64_t minimum, uint64_t image_size);
void store_slot_span(memory_range region, uint64_t image_size);
// The index-th address of the stored slots (0 beyond the total).
uint64_t placement_slot_address(uint64_t index);
