// What a confidential-computing guest's kernel would read from the
// record and the firmware:
//   cc_blob=0x...             the record's cc_blob_address
// and on a 64-bit EFI boot (efi_loader EL64) the unaccepted-memory table:
//   unaccepted_table=none     no such configuration table
//   unaccepted_base=0x...     the address bit 0 stands for
//   unaccepted_unit=0x...     the bytes one bit stands for
//   unaccepted_length=N       the bitmap's bytes
//   unaccepted_set=A-B,C      the set bits (runs), or "none"; at most the
//                             first 4096 bytes of the bitmap are read
#pragma once

#include <stdint.h>

void report_confidential_facts(uint64_t boot_params);
