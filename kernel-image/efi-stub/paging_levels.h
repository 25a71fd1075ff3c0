// Entering the kernel proper with 5-level paging when the processor has
// it. This image does not switch paging levels from the stub yet: it
// behaves as on a processor without 5-level paging (no trampoline is
// prepared, the kernel is entered in the firmware's paging mode).
#pragma once

#include "efi_types.h"

// Before the options are parsed: prepares the trampoline below 4 GiB.
efi_status efi_setup_5level_paging();

// After ExitBootServices: switches levels through the trampoline when the
// wanted mode differs from the current one.
void switch_paging_levels();
