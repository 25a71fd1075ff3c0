// What the boot-protocol entries (entry32.S, entry64.S and the relocated
// entry) call in the decompressor core, in order, with the mode and the
// arguments. All are plain (unmangled) symbols, callable from assembly.
// 64-bit calls follow the System V calling convention: 16-byte aligned
// stack at the call, arguments in rdi, rsi; rax returns; rbx, rbp and
// r12-r15 survive. 32-bit calls are cdecl near calls on a flat 32-bit code
// segment (selector 0x08): they keep ebx, esi, edi and ebp, return in eax.
//
// 32-bit entry (protected mode, paging off, on the boot stack at _head +
// 0x1002000):
//   load_vc_idt_32()                      #VC table (nothing yet)
//   verify_cpu_baseline_32() -> eax       0 = fit; otherwise halt for good
//   query_encryption_bit() -> eax         encryption-bit position, 0 = none
//   ... build the six first tables in page_table_area of the target,
//   load CR3, set EFER.LME ...
//   verify_encryption_bit_32()            before paging is turned on
//
// 64-bit entry, before the self-move (running at the load address, on the
// stack target + 0x1002000, the image's GDT loaded):
//   load_early_vc_idt()
//   enable_memory_encryption_guest(rdi = record)
//   ... CR4 &= 0x1060 ...
//   switch_paging_mode(rdi = record, rsi = target + 0x1042000)
//   (paging_switch_top_page of the moved copy; the switch may change the
//   paging mode and CR3, and uses 8 KiB below 1 MiB while it runs)
//
// Relocated entry (in the moved copy, after clearing [zero_initialised_start,
// zero_initialised_end) of the copy):
//   load_boot_idt()
//   build_initial_identity_map(rdi = record)
//   decompress_kernel_main(rdi = record, rsi = output) -> rax = entry
//   jump to rax with rsi = record
//
// Declared in: interrupt_tables.h, sev_guest.h, paging_switch.h,
// identity_map.h, decompress_kernel_main.h, cpu_baseline.h,
// vc_exception.h. The layout symbols the entries and these routines share
// are in image_layout.h.
#pragma once

#include "cpu_baseline.h"
#include "decompress_kernel_main.h"
#include "identity_map.h"
#include "image_layout.h"
#include "interrupt_tables.h"
#include "paging_switch.h"
#include "sev_guest.h"
#include "vc_exception.h"
