// Acceptance of memory the firmware left unaccepted (TDX, SEV-SNP): the
// unaccepted-memory table that the UEFI stub creates and the decompressor
// finds again, its bitmap, and the platform's way of accepting a range.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "unaccepted_memory_table.h"

// The table in use (the UEFI stub sets it when it creates or finds one).
extern unaccepted_memory_table* unaccepted_table_pointer;
// The formatted fatal message's buffer.
extern char fatal_error_buffer[1024];

// The table's configuration-table GUID, d5d1de3c-105c-44f9-9ea9-bcef98120031.
#include "efi_tables.h"
inline constexpr efi_table_guid unaccepted_memory_guid = {
    {0x3c, 0xde, 0xd1, 0xd5, 0x5c, 0x10, 0xf9, 0x44, 0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31}};

// Bitmap operations, byte by byte: bit n is bit n % 8 of byte n / 8. None
// touches a byte outside the bits it names.
void bitmap_set_range(uint8_t* bitmap, uint64_t first, uint64_t count);
void bitmap_clear_range(uint8_t* bitmap, uint64_t first, uint64_t count);
// The first set (clear) bit at or after from and below limit; limit when
// there is none, also when from >= limit.
uint64_t bitmap_find_next_set(const uint8_t* bitmap, uint64_t limit, uint64_t from);
uint64_t bitmap_find_next_clear(const uint8_t* bitmap, uint64_t limit, uint64_t from);

// Looks the table up for the active record (EFI boots only); false when
// there is none. A version other than 1 halts with "Unknown version of
// unaccepted memory table".
bool find_unaccepted_memory_table();

// Accepts every still-unaccepted unit overlapping [start, start + size)
// and clears its bit, one call per run of set bits. A table whose unit is
// 0 or not a multiple of 4 KiB, or whose reach or end overflows, halts
// with "Unaccepted memory table has an invalid unit size or length".
void accept_memory_via_bitmap(uint64_t start, uint64_t size);

// Accepts [start, end) on the platform at hand: TDX page accept, or SNP
// page-state change and validation. Does not return when it cannot
// ("Cannot accept memory: unknown platform") or when TDX refuses ("TDX:
// Failed to accept memory").
void accept_memory_range(uint64_t start, uint64_t end);

// Formats into fatal_error_buffer, drops one trailing newline and halts
// with the text.
[[noreturn]] void fatal_error_formatted(const char* format, ...);
