// Points of the image's memory layout, placed relative to _head (the start
// of the protected-mode image) by the image's linker script (image.ld).
// Code reads them through these symbols, which give run-time addresses (the
// image is position independent), never through absolute numbers. Host
// tests define the same symbols in a zero-filled area of their own
// (fake_image_layout.S).
//
// The memory the image occupies, from _head. The offsets shown (and the
// constants below, which the host tests use) are those of an image whose
// payload is about 16 MiB; in a real image they follow from the payload's
// and the code's sizes, in the same order and with the same alignments:
// initialised data and the page-table area 4 KiB aligned, the boot stack
// the first 16 KiB of the zero-initialised data, the page-table area
// 0x20000 bytes, the top-level page right after it.
//
//   0x0000000  32-bit entry; 64-bit entry at +0x200; payload; code, read-
//              only data and the records; initialised data (GDT, interrupt
//              table, paging-mode and console variables) ending at
//              image_copied_end: this much is copied by the self-move.
//   0x0ffe000  zero-initialised data, zero_initialised_start to
//              zero_initialised_end: the boot stack first (its top is
//              boot_stack_top), then the record scratch copy, boot heap,
//              console, placement and page-table variables, and the UEFI
//              stub's variables. The relocated entry clears it; so does
//              the UEFI hand-over entry (efi-stub/stub_entries64.S), which
//              no firmware image loader has cleared for.
//   0x1022000  page_table_area: 0x20000 bytes, the six pages the 32-bit
//              entry fills, then the page-table pool. Not cleared by the
//              relocated entry (the 32-bit entry's tables live there).
//   0x1042000  paging_switch_top_page: the 4 KiB top-level table the
//              paging switch leaves in use.
//   0x1043000  image_memory_end.
#pragma once

#include <stdint.h>

// Hidden: the image refers to them PC-relative, never through a GOT.
#pragma GCC visibility push(hidden)
extern "C" {
extern uint8_t _head[];
extern uint8_t image_copied_end[];
extern uint8_t zero_initialised_start[];
extern uint8_t zero_initialised_end[];
extern uint8_t boot_stack_top[];
extern uint8_t page_table_area[];
extern uint8_t paging_switch_top_page[];
extern uint8_t image_memory_end[];
}
#pragma GCC visibility pop

// The offsets above, for the linker script's assertions and for the host
// definitions.
inline constexpr uint64_t image_copied_size = 0xffe000;
inline constexpr uint64_t zero_initialised_offset = 0xffe000;
inline constexpr uint64_t boot_stack_top_offset = 0x1002000;
inline constexpr uint64_t page_table_area_offset = 0x1022000;
inline constexpr uint64_t page_table_area_size = 0x20000;
inline constexpr uint64_t paging_switch_top_page_offset = 0x1042000;
inline constexpr uint64_t image_memory_size = 0x1043000;

// The six pages the 32-bit entry fills at the start of page_table_area:
// PML4, PDPT and four page directories mapping the low 4 GiB.
inline constexpr uint64_t entry32_page_table_pages = 6;

static_assert(zero_initialised_offset == image_copied_size);
static_assert(page_table_area_offset + page_table_area_size == paging_switch_top_page_offset);
static_assert(paging_switch_top_page_offset + 0x1000 == image_memory_size);
