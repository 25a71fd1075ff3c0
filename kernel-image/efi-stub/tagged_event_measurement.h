// Measurement of the load options and the initial RAM disk into PCR 9 as
// tagged events. This image does not measure yet: it answers as firmware
// with neither a TCG2 nor a confidential-computing measurement protocol
// does, EFI_UNSUPPORTED without a message.
#pragma once

#include <stdint.h>

#include "efi_types.h"

enum tagged_event_index : unsigned {
  tagged_event_initrd = 0,
  tagged_event_load_options = 1,
};

efi_status measure_tagged_event(const void* data, uint64_t size, tagged_event_index index);
