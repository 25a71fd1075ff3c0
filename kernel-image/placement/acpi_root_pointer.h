// The ACPI root system description pointer (RSDP) for the kernel proper,
// and the memory that the static resource affinity table (SRAT) lists as
// not hot-removable, where randomized placement keeps the kernel.
#pragma once

#include <stdint.h>

// The RSDP's physical address, or 0: the record's acpi_rsdp_addr when a
// loader set it; under EFI the configuration table of ACPI 2.0, then of
// ACPI 1.0 (halts when the record advertises EFI without a system table
// or configuration-table array); else the first valid RSDP in the
// extended BIOS data area's first KiB, then in 0xe0000-0xfffff.
uint64_t find_acpi_root_pointer();

// One range of memory that cannot be hot-removed.
struct immovable_range {
  uint64_t start;
  uint64_t size;
};

inline constexpr unsigned immovable_range_capacity = 2048;

// Fills immovable_ranges from the SRAT's memory-affinity structures that
// are not hot-pluggable and returns their number (0 to 2048). 0 with
// "acpi=off", without an RSDP (the record's, or "acpi_rsdp=<hex>"), or
// without an SRAT in the XSDT (revision 2 or later, unless "acpi=rsdt")
// or RSDT.
unsigned read_immovable_memory_ranges();
