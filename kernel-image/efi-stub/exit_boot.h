// Leaving the firmware's boot services: what must outlive them is
// reserved first, the final memory map is published, ExitBootServices is
// called (once more when the map changed under it), and the final map
// becomes the record's e820 table.
#pragma once

#include "boot_parameter_record.h"
#include "e820_conversion.h"
#include "stub_memory.h"

// Called with each fresh final map; its failure stops the exit.
using exit_boot_callback = efi_status (*)(boot_memory_map* map, void* context);

// Publishes the final map (the boot memory map table), runs the callback
// and calls ExitBootServices with the map's key; when that answers
// EFI_INVALID_PARAMETER (the map changed), reads the map again into the
// same buffer, runs the callback again and retries once. Any failure is
// returned; once ExitBootServices has been called, nothing but the
// memory-map read reaches the firmware.
efi_status exit_boot_services_with_retry(efi_handle image, void* context, exit_boot_callback callback);

// Fills the efi_info record (context) from the map and the system table.
efi_status fill_efi_info_callback(boot_memory_map* map, void* context);

// Entries beyond the record's 128 reserved for a snapshot of count
// descriptors: count - 96 (the snapshot and the map's slack of 32), none
// for 96 or fewer.
uint64_t e820_extension_entries_for(uint64_t count);

// The whole step. Failures before ExitBootServices give back what the
// step reserved and return the status; a failure once ExitBootServices
// has been called is returned too (stub_firmware says which case it is).
efi_status exit_boot(efi_handle image, boot_parameter_record* record);
