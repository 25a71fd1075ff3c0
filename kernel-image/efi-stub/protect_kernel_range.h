// Making the kernel proper's code read-only and executable in the
// firmware's page tables (firmware that maps fresh allocations
// non-executable would otherwise fault on the jump).
#pragma once

#include <stdint.h>

#include "efi_types.h"

// With the memory attribute protocol: read-only set, execute-protect
// cleared on the 4 KiB pages covering [start, start + size); a refusal is
// warned about and returned. Else with the DXE services table: system
// memory in the range that is read-only or execute-protected becomes
// write-back only (a refusal is warned about; the result is success).
// With neither, nothing is done.
efi_status protect_kernel_range(uint64_t start, uint64_t size);
