// What the stub keeps of the firmware for the whole run, and where it
// stands with boot services. All zero-initialised: the firmware's loader
// (PE entry) or the hand-over entry clears it before the stub runs.
#pragma once

#include "efi_protocols.h"

struct stub_firmware_references {
  efi_system_table* system_table;                   // set first thing on entry
  efi_loaded_image_protocol* loaded_image;          // PE entry only
  efi_memory_attribute_protocol* memory_attribute;  // null when the firmware has none
  efi_dxe_services_table* dxe_services;             // null when missing or invalid
  // Set when ExitBootServices has been called, whatever it answered: from
  // then on the firmware may have shut its services down, so nothing but
  // memory-map reads may reach it, and a failure halts through the early
  // console instead of printing through the firmware and calling Exit.
  bool exit_boot_services_called;
  // The 5-level paging trampoline's pages below 4 GiB (0: none prepared).
  uint64_t la57_trampoline;
  // The Secure Boot state once determined (0: not yet).
  uint8_t secure_boot_mode;
};

extern stub_firmware_references stub_firmware;

inline efi_boot_services* boot_services() { return stub_firmware.system_table->boot_services; }

// Whether the firmware's vendor text is exactly the ASCII text wanted,
// compared unit by unit up to and including the terminating NUL.
bool firmware_vendor_is(const char* wanted);
