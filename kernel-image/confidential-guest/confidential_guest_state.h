// Every variable of the confidential-guest support that changes while the
// image runs, and the reset that puts them back as the image starts (see
// core/core_state.h for how the layers keep their state).
// confidential_guest_state.cpp defines them all.
#pragma once

#include "core_state.h"
#include "memory_acceptance.h"
#include "sev_guest.h"

// Resets the confidential-guest variables and those of the core they use.
inline void reset_confidential_guest_state() {
  reset_core_state();
  memory_encryption_status = 0;
  memory_encryption_mask = 0;
  unaccepted_table_pointer = nullptr;
}
