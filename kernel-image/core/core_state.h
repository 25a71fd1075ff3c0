// Every variable of the core that changes while the image runs, and the
// reset that puts them back as the image starts. core_state.cpp defines
// them all, so that nothing of the core's state lives anywhere else; a
// unit that offers its variable to others declares it in its own header,
// the others are declared here.
//
// Host tests call reset_core_state() before each test (with
// fake_hardware_reset() for the fake machine). The image never calls it:
// it starts from its loaded initialised data and cleared zero-initialised
// data, which is what the reset restores. Being inline, it adds nothing
// to the image.
#pragma once

#include <stdint.h>

#include "boot_parameter_record.h"
#include "boot_record.h"
#include "cpu_features.h"
#include "early_console.h"
#include "memory_routines.h"
#include "port_access.h"

// boot_record.cpp's scratch copy of the record it sanitizes.
extern uint8_t sanitize_scratch[boot_parameter_record_size];

inline void reset_core_state() {
  active_boot_record = nullptr;
  memory_fill(sanitize_scratch, 0, sizeof sanitize_scratch);
  port_access = {};
  early_console = {};
  early_console_halt_preparation = nullptr;
  cpu_features = {};
}
