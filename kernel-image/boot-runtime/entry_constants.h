// Numbers the boot-protocol entries (entry32.S, entry64.S) use, for the
// assembler. entry_constants_check.cpp holds them against the C++ records.
#pragma once

// boot_parameter_record offsets.
#define RECORD_SCRATCH 0x1e4
#define HDR_KERNEL_ALIGNMENT 0x230
#define HDR_INIT_SIZE 0x260

// Selectors of boot_gdt.
#define BOOT_CODE32_SELECTOR 0x08
#define BOOT_CODE64_SELECTOR 0x10
#define BOOT_DATA_SELECTOR 0x18
#define BOOT_TSS_SELECTOR 0x20
// boot_gdt lies this far after boot_gdt64_descriptor.
#define BOOT_GDT_FROM_DESCRIPTOR 0x10

// The window never starts below 16 MiB.
#define MINIMUM_OUTPUT 0x1000000

// The 32-bit entry's first tables: PML4, PDPT, four page directories.
#define ENTRY32_TABLE_PAGES 6
#define TABLE_FLAGS 0x7   // present, writable, user
#define LEAF_FLAGS 0x183  // present, writable, 2 MiB page, global

#define CR4_PAE 0x20
#define CR4_KEPT_BITS 0x1060  // PAE, MCE, LA57
#define MSR_EFER 0xc0000080
#define EFER_LME 8
// Paging, alignment mask, write protect, numeric error, extension type,
// monitor coprocessor, protection.
#define CR0_LONG_MODE_VALUE 0x80050033
