// The ACPI root system description pointer for the kernel proper.
#pragma once

#include <stdint.h>

// The RSDP's physical address, or 0. For now only the address a loader
// already put in the active record is known; the image does not search
// the firmware tables or memory yet.
uint64_t find_acpi_root_pointer();
