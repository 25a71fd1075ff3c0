// Random bytes, the Secure Boot state and the TPM event log from the
// firmware: the RNG protocol's bytes (for the placement and, with the
// "RandomSeed" variable and a boot loader's seed, the seed table), the
// Secure Boot state from the firmware's and the shim's variables, and a
// copy of the TCG2 (or confidential-computing) event log as a
// configuration table. None of them can stop the boot.
#pragma once

#include <stdint.h>

#include "efi_types.h"

// size bytes from the RNG protocol's default algorithm.
efi_status get_rng_bytes(uint64_t size, void* buffer);

// The seed table: {u32 size; bytes}, ACPI reclaim pool.
struct random_seed_table {
  uint32_t size;
  uint8_t bits[];
};
inline constexpr efi_guid random_seed_table_guid = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
inline constexpr efi_guid efi_rng_algorithm_raw_guid = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
inline constexpr efi_guid efi_global_variable_guid = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
inline constexpr efi_guid mok_variable_vendor_guid = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
inline constexpr uint32_t random_seed_rng_bytes = 32;
// A boot loader's seed table of more bytes than this is left alone.
inline constexpr uint32_t random_seed_previous_limit = 512;

// Builds the seed table from 32 RNG bytes, the "RandomSeed" variable (read
// and deleted) and a boot loader's previous table (merged, then wiped and
// freed). The result only says whether a table was installed.
efi_status install_random_seed_table();

enum : uint8_t {
  secure_boot_undetermined = 1,
  secure_boot_disabled = 2,
  secure_boot_enabled = 3,
};
// Determined once per run from "SecureBoot", "SetupMode" and the shim's
// "MokSBStateRT"; later calls answer the cached state.
uint8_t get_secure_boot_mode();

// The event-log table (packed): log size, the bytes of final events that
// existed when the log was copied, the format (1 TCG 1.2, 2 crypto-agile)
// and the log.
struct __attribute__((packed)) tpm_event_log_table {
  uint32_t size;
  uint32_t final_events_preboot_size;
  uint8_t version;
  uint8_t log[];
};
static_assert(sizeof(tpm_event_log_table) == 9);
inline constexpr efi_guid tpm_event_log_table_guid = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
inline constexpr uint32_t tpm_event_log_table_slack = 12;

void install_tpm_event_log_table();

// The size of the crypto-agile event at event, read with the algorithms
// the log's first event (the header event, at log) lists; 0 when the log
// or the event does not parse.
uint64_t crypto_agile_event_size(const uint8_t* log, const uint8_t* event);
