// Measurement of the load options and the initial RAM disk into PCR 9 as
// tagged events (EV_EVENT_TAG), through the TCG2 protocol or, without it,
// the confidential-computing measurement protocol (whose register for
// PCR 9 the firmware names).
#pragma once

#include <stdint.h>

#include "efi_types.h"

enum tagged_event_index : unsigned {
  tagged_event_initrd = 0,
  tagged_event_load_options = 1,
};

// One entry of the descriptor table: the register, the event's id and its
// description with the NUL.
struct tagged_event_descriptor {
  uint32_t pcr_index;
  uint32_t event_id;
  uint32_t description_size;
  char description[52];
};
static_assert(sizeof(tagged_event_descriptor) == 64);

inline constexpr uint32_t ev_event_tag = 6;
inline constexpr uint32_t tagged_event_header_size = 14;

// Measures size bytes at data with the descriptor's event. EFI_UNSUPPORTED
// without a message when neither protocol exists; any other failure is
// printed as a warning and returned.
efi_status measure_tagged_event(const void* data, uint64_t size, tagged_event_index index);
