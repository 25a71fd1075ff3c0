// The UEFI stub's variables (see stub_state.h). All zero-initialised but
// the log level: the firmware's loader (PE entry) or the hand-over entry
// clears them before the stub runs.
#include "stub_state.h"

stub_firmware_references stub_firmware;

int32_t stub_log_level = stub_default_log_level;

bool load_option_descriptor_warned;

stub_option_record stub_options;

efifb_request_record efifb_request;

stub_holdings holdings;
