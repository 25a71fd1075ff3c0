// Switching between 4- and 5-level paging through a trampoline of 32-bit
// code copied below 1 MiB (turning paging off is the only way to change
// the mode). The UEFI stub uses the same trampoline blob.
#pragma once

#include <stdint.h>

#include "boot_parameter_record.h"

// The blob (paging_trampoline32.S): 0xa0 bytes. At 0x00 the 64-bit part
// (saves the callee-saved registers and the stack pointer, far return to
// selector 0x08 at 0x2f), at 0x1d the 64-bit return part, at 0x2f the
// 32-bit part (paging off, CR3 = edi, EFER.LME on, CR4.LA57 toggled,
// paging on, far jump to selector 0x10 at the return part). The far
// jump's 32-bit target field at 0x60 holds 0x1d; the copier adds the
// copy's address. The u16 at 0x66 holds 0x60, the field's offset.
extern "C" __attribute__((visibility("hidden"))) const uint8_t paging_trampoline[];
inline constexpr uint32_t paging_trampoline_size = 0xa0;
inline constexpr uint32_t paging_trampoline_return_offset = 0x1d;
inline constexpr uint32_t paging_trampoline_code32_offset = 0x2f;
inline constexpr uint32_t paging_trampoline_field_offset_at = 0x66;

// The 8 KiB trampoline area: first page the table the switch loads, second
// page the copied code.
inline constexpr uint64_t trampoline_area_size = 0x2000;
inline constexpr uint64_t trampoline_default_bound = 0x9f000;
// Where the area was placed by the last switch.
extern uint64_t trampoline_address;

// The highest end the area may have: 0x9f000 under EFI, otherwise from
// the BIOS data area (the extended BIOS data area's start or the end of low
// memory, whichever is lower and sane).
uint64_t trampoline_upper_bound(const boot_parameter_record* record);

// The area's start: the highest 8 KiB (4 KiB aligned, below bound) inside
// a usable e820 entry, searched from the last entry (at most 128); bound -
// 8 KiB when none has room.
uint64_t place_trampoline(const boot_parameter_record* record, uint64_t bound);

// Cleans the record when its sentinel is set, makes it the active record,
// decides the paging mode (5-level when the processor has LA57 and the
// command line has no "no5lvl") and, when it differs from the current one,
// switches through the trampoline, leaving new_top_page (a 4 KiB page of
// the image) as the top-level table. Called from 64-bit code, interrupts
// off, before the self-move, while the loader's (or the 32-bit entry's)
// identity map of the low 1 MiB is in use.
extern "C" void switch_paging_mode(boot_parameter_record* record, uint64_t* new_top_page);
