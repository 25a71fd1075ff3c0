// Every variable of the UEFI stub that changes while the image runs, and
// the reset that puts them back as the image starts (see
// core/core_state.h for how the layers keep their state). stub_state.cpp
// defines them all.
#pragma once

#include "boot_parameter_record.h"
#include "confidential_guest_state.h"
#include "core_state.h"
#include "efi_types.h"
#include "graphics_output.h"
#include "kernel_placement.h"
#include "load_options.h"
#include "payload_state.h"
#include "setup_data.h"
#include "stub_console.h"
#include "stub_firmware.h"
#include "stub_options.h"

// What this run holds that a failure must give back before Exit
// (efi_stub_entry.cpp).
struct stub_holdings {
  efi_handle image;
  boot_parameter_record* record;
  bool record_is_ours;  // the PE road's record page
  char* command_line;   // the PE road's command line
  placed_kernel_memory kernel;
  bool kernel_placed;
};
extern stub_holdings holdings;

// Resets the stub's variables and those of every layer it uses.
inline void reset_stub_state() {
  reset_core_state();
  reset_payload_state();
  reset_confidential_guest_state();
  stub_firmware = {};
  stub_log_level = stub_default_log_level;
  load_option_descriptor_warned = false;
  stub_options = {};
  efifb_request = {};
  holdings = {};
}
