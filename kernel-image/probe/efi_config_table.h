// A 64-bit firmware's system table, as the record names it, and looking up
// one of its configuration tables by GUID.
#pragma once

#include <stdint.h>

// Whether the record's EFI loader signature is the 64-bit one ("EL64").
bool efi64_boot(uint64_t boot_params);

// The system table the record names on a 64-bit EFI boot; 0 when there is
// none or the loader is not a 64-bit EFI one.
uint64_t efi64_system_table(uint64_t boot_params);

// Whether the 16 bytes at the physical address at are guid (as stored).
bool guid_is(uint64_t at, const uint8_t (&guid)[16]);

// The table whose GUID (16 bytes, as stored) is guid, or 0 when there is
// none, the record carries no system table, or the loader is not a 64-bit
// EFI one.
uint64_t find_config_table(uint64_t boot_params, const uint8_t (&guid)[16]);
