// The record's facts beyond the basics, for the boots that prove the UEFI
// roads: the e820 entries, the setup_data chain, the EFI fields, the
// firmware memory map they point to, the firmware's configuration tables
// and the UEFI stub's entry that ran. Keys, in report order:
//   type_of_loader=0x21        the record's header copy
//   secure_boot=0              decimal
//   e820_entry=ADDR,SIZE,TYPE  one per entry, the record's table first and
//                              then the setup_data extension's (hex, hex, decimal)
//   setup_data=T1,T2,...       node types in chain order (hex), or none
//   efi_loader=EL64            the signature as text, or none (0)
//   efi_systab=0x...           and, for a 64-bit loader signature:
//   efi_memdesc_size=48        decimal
//   efi_memmap=0x...
//   efi_memmap_size=4800       decimal bytes
//   efi_memmap_entry=TYPE,START,PAGES,ATTRIBUTE   one per descriptor (decimal, hex, hex, hex)
//   efi_table=GUID             one per configuration table, in table order
//   boot_memory_map=0x...      the stub's memory-map table, when present,
//   boot_memory_map_size=4800  and its map size in bytes (decimal)
//   initrd_table=0x...,SIZE    the stub's tables when present: the initial
//   random_seed=SIZE,HEX       RAM disk's base and size (decimal), the seed,
//   tpm_log=V,SIZE,FINAL       the event log's version, size and final-events
//   tpm_log_bytes=HEX          size before the copy (decimal), and its bytes
//   stub_road=pe               pe, handover or none (no UEFI stub ran); see
//                              stub_road() in boot_facts_report.cpp
#pragma once

#include <stdint.h>

void report_boot_facts(uint64_t boot_params);
