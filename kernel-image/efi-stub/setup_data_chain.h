// The record's chain of setup_data nodes, as the stub extends it.
#pragma once

#include "boot_parameter_record.h"
#include "setup_data.h"

// Appends node (its next cleared) at the end of the chain.
void append_setup_data(boot_parameter_record* record, setup_data* node);

// Takes node out of the chain when it is there.
void unlink_setup_data(boot_parameter_record* record, setup_data* node);
