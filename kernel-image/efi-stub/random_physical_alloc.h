// The kernel proper's memory, at a randomly chosen aligned slot of free
// conventional memory.
#pragma once

#include <stdint.h>

#include "efi_types.h"

// Allocates size bytes (rounded up to 4 KiB) of memory_type pages at an
// address that is a multiple of alignment (at least 4 KiB), at or above
// lowest (0: the alignment) and wholly at or below highest. Candidate
// slots are counted over free conventional memory that is neither hot-
// pluggable nor soft-reserved (unless "nosoftreserve"); when some of it is
// more reliable, only that counts. seed picks the slot: slot number
// (total * seed) >> 32 in map order, so 0 gives the lowest slot of the
// first region. EFI_OUT_OF_RESOURCES when there is no slot.
efi_status random_physical_alloc(uint64_t size, uint64_t alignment, efi_physical_address* address, uint32_t seed,
                                 efi_memory_type memory_type, uint64_t lowest, uint64_t highest);
