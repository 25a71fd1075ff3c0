// The ACPI root pointer the kernel is handed, beside the one the probe
// finds itself, and where the record and the command line lie:
//   acpi_rsdp=0x...        the record's acpi_rsdp_addr
//   acpi_rsdp_scan=0x...   the first valid RSDP in the extended BIOS data
//                          area's first KiB, then in 0xe0000-0xfffff (0: none)
//   efi_acpi20=0x...       the ACPI 2.0 configuration table of a 64-bit
//                          firmware's system table (0: none, or not EL64)
//   boot_params=0x...      the record's address
//   cmdline_addr=0x...     the command line's address (0: none)
//   setup_data_node=ADDR,TYPE,LEN[,BLOCK,BLOCKLEN]   one per node, in chain
//                          order; an indirect node adds its block
#pragma once

#include <stdint.h>

void report_acpi_facts(uint64_t boot_params);
