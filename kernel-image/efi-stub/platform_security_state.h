// Random bytes, the Secure Boot state and the TPM event log from the
// firmware. The random bytes come from the firmware's RNG protocol; the
// seed table, the Secure Boot state and the event log are not gathered
// yet: no seed table and no event-log table is installed, and the Secure
// Boot state is reported as undetermined (1) rather than guessed.
#pragma once

#include <stdint.h>

#include "efi_types.h"

// size bytes from the RNG protocol's default algorithm.
efi_status get_rng_bytes(uint64_t size, void* buffer);

efi_status install_random_seed_table();

enum : uint8_t {
  secure_boot_undetermined = 1,
  secure_boot_disabled = 2,
  secure_boot_enabled = 3,
};
uint8_t get_secure_boot_mode();

void install_tpm_event_log_table();
