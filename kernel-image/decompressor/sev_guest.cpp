#include "sev_guest.h"

// Kept in initialised data: the entries set them before the self-move and
// the relocated image clears its zero-initialised data after it.
__attribute__((section(".data"))) uint64_t memory_encryption_status = 0;
__attribute__((section(".data"))) uint64_t memory_encryption_mask = 0;

void enable_memory_encryption_guest(boot_parameter_record *) {}

uint64_t *prepare_identity_map_for_snp(uint64_t *top) { return top; }
