// The UEFI road from the firmware (or a boot loader running under UEFI)
// to the kernel proper.
#pragma once

#include "boot_parameter_record.h"
#include "efi_system_table.h"

// record: null when the firmware started the image (PE entry): the stub
// builds its own record and command line; else the loader's record
// (hand-over entry). Does not return: it jumps into the kernel proper, or
// ends the image through stub_exit with the failing status (or, once
// ExitBootServices has been called, halts through the early console).
extern "C" [[noreturn]] void efi_stub_entry(efi_handle image, efi_system_table* system_table,
                                            boot_parameter_record* record);

// The firmware's Exit with status and no exit data.
[[noreturn]] void stub_exit(efi_handle image, efi_status status);

// The record the PE road builds.
inline constexpr uint16_t stub_root_flags = 1;
inline constexpr uint16_t stub_vid_mode = 0xffff;
inline constexpr uint8_t stub_type_of_loader = 0x21;
inline constexpr uint32_t stub_initrd_addr_max = 0x7fffffff;
