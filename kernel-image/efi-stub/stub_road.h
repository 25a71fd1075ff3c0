// The mark of the road the stub took (PE entry or hand-over entry), left
// for the kernel proper as a setup_data node of the image's private type
// setup_data_stub_road: 16-byte header, then one u32 stub_road. The record's
// type_of_loader cannot tell: a loader that uses the hand-over entry may
// write the same value the PE road does.
#pragma once

#include "boot_parameter_record.h"
#include "setup_data.h"

// Appends the node (loader-data pool) at the end of record's setup_data
// chain; null, and nothing appended, when the pool has no room.
setup_data* mark_stub_road(boot_parameter_record* record, stub_road road);

// Takes the node out of the chain again and frees it.
void unmark_stub_road(boot_parameter_record* record, setup_data* node);
