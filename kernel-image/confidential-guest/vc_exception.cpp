#include "vc_exception.h"

#include "hardware.h"

// Nothing can be emulated, and the console itself would trap again under
// SEV-ES: stop without a word.
void handle_vc_exception_early(exception_register_frame*, uint64_t) { hw_halt_forever(); }

void handle_vc_exception(exception_register_frame*, uint64_t) { hw_halt_forever(); }
