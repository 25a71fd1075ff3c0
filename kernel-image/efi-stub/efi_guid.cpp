/*
 * Tests two GUIDs for equality.
 */
#include "efi_types.h"

#include "memory_routines.h"

// Comparing raw memory is exact because the 16-byte GUID has no padding.
bool efi_guid_equal(const efi_guid& a, const efi_guid& b) { return memory_compare(&a, &b, sizeof a) == 0; }
