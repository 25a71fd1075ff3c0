// The measurement protocols of the firmware, written from the TCG EFI
// protocol standard and the UEFI standard: TCG2 (a TPM 2.0) and the
// confidential-computing measurement protocol, with the event record they
// take and the event-log formats they hand out.
#pragma once

#include "efi_protocols.h"

inline constexpr efi_guid efi_tcg2_protocol_guid = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
inline constexpr efi_guid efi_cc_measurement_protocol_guid = {
    0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};
inline constexpr efi_guid efi_tcg2_final_events_table_guid = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
inline constexpr efi_guid efi_cc_final_events_table_guid = {
    0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};

enum : uint32_t {
  efi_event_log_format_tcg_1_2 = 1,
  efi_event_log_format_tcg_2 = 2,  // crypto-agile
};

// The event record HashLogExtendEvent takes (packed): size of the whole
// record, a 14-byte header, the event data.
struct __attribute__((packed)) efi_tcg2_event_header {
  uint32_t header_size;
  uint16_t header_version;
  uint32_t pcr_index;  // the measurement-register index for the CC protocol
  uint32_t event_type;
};
static_assert(sizeof(efi_tcg2_event_header) == 14);

struct __attribute__((packed)) efi_tcg2_event {
  uint32_t size;
  efi_tcg2_event_header header;
  uint8_t event[];
};
static_assert(sizeof(efi_tcg2_event) == 18);

struct efi_tcg2_protocol {
  void* get_capability;
  efi_status(efi_api* get_event_log)(efi_tcg2_protocol* self, uint32_t format, efi_physical_address* location,
                                     efi_physical_address* last_entry, bool* truncated);
  efi_status(efi_api* hash_log_extend_event)(efi_tcg2_protocol* self, uint64_t flags, efi_physical_address data,
                                             uint64_t data_size, efi_tcg2_event* event);
  void* submit_command;
  void* get_active_pcr_banks;
  void* set_active_pcr_banks;
  void* get_result_of_set_active_pcr_banks;
};

struct efi_cc_measurement_protocol {
  void* get_capability;
  efi_status(efi_api* get_event_log)(efi_cc_measurement_protocol* self, uint32_t format, efi_physical_address* location,
                                     efi_physical_address* last_entry, bool* truncated);
  efi_status(efi_api* hash_log_extend_event)(efi_cc_measurement_protocol* self, uint64_t flags,
                                             efi_physical_address data, uint64_t data_size, efi_tcg2_event* event);
  efi_status(efi_api* map_pcr_to_mr_index)(efi_cc_measurement_protocol* self, uint32_t pcr_index, uint32_t* mr_index);
};

// The final-events table: events logged after the log was handed out.
struct efi_final_events_table {
  uint64_t version;
  uint64_t number_of_events;
  uint8_t events[];
};
