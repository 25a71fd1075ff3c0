// What the record holds beyond its fields' values, for the boots that
// prove how the image treats a loader's record:
//   record_stray=none          or OFFSET+LENGTH,... (hex): the runs of
//                              non-zero bytes outside the ranges a kernel
//                              keeps from a loader that set the sentinel
//                              byte (the image clears all others then)
//   efi_config_table=GUID,0x...   one per entry of the configuration-table
//                              array the record leads to (a type-4 node's
//                              array, else the system table's; 64-bit
//                              firmware), the count from the system table
#pragma once

#include <stdint.h>

void report_record_layout(uint64_t boot_params);
