// Entering the kernel proper with 5-level paging when the processor has
// it, and with 4-level paging when "no5lvl" is given, whatever mode the
// firmware used. Changing the depth means turning paging off, which only
// 32-bit code below 4 GiB can do: while boot services run, the paging
// trampoline of the boot-protocol road is copied into two pages below
// 4 GiB; after ExitBootServices the new top level is built there and the
// trampoline called.
#pragma once

#include <stdint.h>

#include "efi_types.h"

// The trampoline area: page 0 the code (then 0x90 bytes to the page's
// end), page 1 the new top-level table when one is built or copied.
inline constexpr uint64_t la57_trampoline_area_size = 0x2000;
inline constexpr uint32_t la57_trampoline_code_size = 0x66;
// The highest address the area may use: the trampoline loads CR3 from a
// 32-bit register and runs with paging off.
inline constexpr uint64_t la57_trampoline_highest = 0xffffffff;
// The 5-level top table's entry 0 over the old 4-level top: present,
// writable, user, accessed, dirty.
inline constexpr uint64_t la57_top_entry_flags = 0x67;

// The descriptors the trampoline's far transfers use: null, 32-bit code
// (selector 8), 64-bit code (selector 0x10).
extern const uint64_t trampoline_gdt[3];

// Before the options are parsed: without 5-level support in the processor
// nothing; else the area is allocated and the trampoline copied, patched
// and made read-only and executable. A failed allocation is returned.
efi_status efi_setup_5level_paging();

// After ExitBootServices and the memory-encryption set-up: when a
// trampoline was prepared and the wanted depth ("no5lvl": 4, else 5)
// differs from the current one, builds the new top level and switches.
void switch_paging_levels();
