// Looking up one of a 64-bit firmware's configuration tables by its GUID,
// through the system table the record names.
#pragma once

#include <stdint.h>

// The table whose GUID (16 bytes, as stored) is guid, or 0 when there is
// none, the record carries no system table, or the loader is not a 64-bit
// EFI one ("EL64").
uint64_t find_config_table(uint64_t boot_params, const uint8_t guid[16]);
