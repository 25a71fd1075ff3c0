#include "acpi_root_pointer.h"

#include "boot_record.h"

uint64_t find_acpi_root_pointer() { return active_boot_record ? active_boot_record->acpi_rsdp_addr : 0; }
