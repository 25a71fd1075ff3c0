// The confidential-guest variables (see confidential_guest_state.h).
#include "confidential_guest_state.h"

// Kept in initialised data: the entries set them before the self-move and
// the relocated image clears its zero-initialised data after it.
__attribute__((section(".data"))) uint64_t memory_encryption_status = 0;
__attribute__((section(".data"))) uint64_t memory_encryption_mask = 0;

unaccepted_memory_table* unaccepted_table_pointer;
