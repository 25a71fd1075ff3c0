// The core's variables (see core_state.h), all zero-initialised.
#include "core_state.h"

boot_parameter_record* active_boot_record;

// The record is rebuilt here: cleared, the kept ranges copied in, then the
// whole scratch copied back.
uint8_t sanitize_scratch[boot_parameter_record_size];

port_access_table port_access;

early_console_settings early_console;
early_console_preparation early_console_halt_preparation;

cpu_feature_survey cpu_features;
