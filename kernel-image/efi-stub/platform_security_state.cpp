/*
 * Collects random bytes, the Secure Boot answer and the measurement log from the firmware. The
 * public functions reach boot and runtime services through stub_firmware, so its system table must
 * be set before the first call. install_random_seed_table and install_tpm_event_log_table each
 * fill one ACPI reclaim allocation and hand it to the configuration table list; from then on it
 * must stay allocated, while a failed install frees it. crypto_agile_event_size measures both the
 * log's last entry and the final events, with the algorithm list in the log's header event.
 */
#include "platform_security_state.h"

#include "efi_measurement_protocols.h"
#include "efi_protocols.h"
#include "memory_routines.h"
#include "stub_console.h"
#include "stub_firmware.h"
#include "stub_memory.h"

namespace {

constexpr char16 random_seed_name[] = {'R', 'a', 'n', 'd', 'o', 'm', 'S', 'e', 'e', 'd', 0};
constexpr char16 secure_boot_name[] = {'S', 'e', 'c', 'u', 'r', 'e', 'B', 'o', 'o', 't', 0};
constexpr char16 setup_mode_name[] = {'S', 'e', 't', 'u', 'p', 'M', 'o', 'd', 'e', 0};
constexpr char16 mok_state_name[] = {'M', 'o', 'k', 'S', 'B', 'S', 't', 'a', 't', 'e', 'R', 'T', 0};

efi_runtime_services* runtime_services() { return stub_firmware.system_table->runtime_services; }

uint32_t u32_at(const uint8_t* p) {
  uint32_t v;
  memory_copy(&v, p, 4);
  return v;
}
uint16_t u16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// An unsigned sum that wraps comes out below a. Answering the largest value instead makes the
// later allocation fail, where a wrapped sum would yield a buffer too small for the bytes written
// to it.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? ~uint64_t{0} : a + b; }

void retaining_previous_seed(const random_seed_table* previous) {
  if (previous) stub_print(STUB_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

// TCG 1.2-format event: PCR, type, SHA-1 digest, data size, data.
constexpr uint32_t tcg_1_2_event_data = 32;
constexpr uint32_t tcg_1_2_event_size_field = 28;
constexpr uint32_t ev_no_action = 3;
constexpr char spec_id_signature[16] = "Spec ID Event03";
// Within the log's header event data: signature, platform class, versions,
// algorithm count, then {u16 id; u16 digest size} per algorithm.
constexpr uint32_t spec_id_algorithm_count = 24;
constexpr uint32_t spec_id_algorithms = 28;

}  // namespace

efi_status get_rng_bytes(uint64_t size, void* buffer) {
  void* interface = nullptr;
  efi_status status = boot_services()->locate_protocol(&efi_rng_protocol_guid, nullptr, &interface);
  if (efi_failed(status)) return status;
  auto* rng = static_cast<efi_rng_protocol*>(interface);
  return rng->get_rng(rng, nullptr, size, static_cast<uint8_t*>(buffer));
}

efi_status install_random_seed_table() {
  void* interface = nullptr;
  efi_rng_protocol* rng = nullptr;
  if (!efi_failed(boot_services()->locate_protocol(&efi_rng_protocol_guid, nullptr, &interface)))
    rng = static_cast<efi_rng_protocol*>(interface);
  // A read with size 0 and no buffer only asks for the length: an existing variable answers
  // buffer-too-small and sets variable_size. Other answers count as no variable.
  uint64_t variable_size = 0;
  if (runtime_services()->get_variable(random_seed_name, &random_seed_table_guid, nullptr, &variable_size, nullptr) !=
      efi_buffer_too_small)
    variable_size = 0;
  if (!rng && !variable_size) return efi_not_found;

  auto* previous = static_cast<random_seed_table*>(find_config_table(random_seed_table_guid));
  // A table over the limit counts as 0 bytes, so it is neither merged nor wiped nor freed.
  const uint32_t previous_size = previous && previous->size <= random_seed_previous_limit ? previous->size : 0;

  // Room for each source that may deliver: with the RNG, a 64-byte variable and a 16-byte previous
  // table it is 4 + 32 + 64 + 16 = 116 bytes.
  uint64_t size = saturating_add(sizeof(random_seed_table), rng ? random_seed_rng_bytes : 0);
  size = saturating_add(size, variable_size);
  size = saturating_add(size, previous_size);
  random_seed_table* seed = nullptr;
  efi_status status = allocate_pool(efi_acpi_reclaim_memory, size, reinterpret_cast<void**>(&seed));
  if (efi_failed(status)) {
    stub_print(STUB_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
    retaining_previous_seed(previous);
    return status;
  }

  uint64_t counted = 0;
  if (rng) {
    status = rng->get_rng(rng, &efi_rng_algorithm_raw_guid, random_seed_rng_bytes, seed->bits);
    // Only an unsupported raw algorithm is retried with the default one; after another error
    // counted stays 0 and the next source starts at bits[0].
    if (status == efi_unsupported) status = rng->get_rng(rng, nullptr, random_seed_rng_bytes, seed->bits);
    if (!efi_failed(status)) counted = random_seed_rng_bytes;
  }
  if (variable_size) {
    uint64_t read = variable_size;
    status = runtime_services()->get_variable(random_seed_name, &random_seed_table_guid, nullptr, &read,
                                              seed->bits + counted);
    // Size 0 deletes the variable, and its bytes count only once that has succeeded. read may have
    // shrunk since the length was asked, but must not exceed the space reserved for it.
    if (!efi_failed(status) && read <= variable_size)
      status = runtime_services()->set_variable(random_seed_name, &random_seed_table_guid, 0, 0, nullptr);
    else if (!efi_failed(status))
      status = efi_buffer_too_small;
    // A seed that stays in the variable would be handed out again.
    if (efi_failed(status))
      memory_fill(seed->bits + counted, 0, variable_size);
    else
      counted += read;
  }

  if (counted) {
    if (previous_size) memory_copy(seed->bits + counted, previous->bits, previous_size);
    seed->size = static_cast<uint32_t>(counted + previous_size);
    // Installing under the same GUID replaces the old entry, so the previous table may be wiped
    // and freed only after this succeeds.
    status = boot_services()->install_configuration_table(&random_seed_table_guid, seed);
    if (!efi_failed(status)) {
      if (previous_size) {
        memory_fill(previous->bits, 0, previous_size);
        boot_services()->free_pool(previous);
      }
      return efi_success;
    }
  } else {
    status = efi_not_found;
  }
  // The buffer may hold seed bytes, so it is cleared before the pool gets it back.
  memory_fill(seed, 0, size);
  boot_services()->free_pool(seed);
  stub_print(STUB_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
  retaining_previous_seed(previous);
  return status;
}

uint8_t get_secure_boot_mode() {
  // All three states are nonzero, so 0 means not asked yet. An undetermined answer is cached as
  // well and not retried.
  if (stub_firmware.secure_boot_mode) return stub_firmware.secure_boot_mode;
  uint8_t mode;
  uint8_t value = 0;
  uint64_t size = 1;
  efi_status status =
      runtime_services()->get_variable(secure_boot_name, &efi_global_variable_guid, nullptr, &size, &value);
  if (status == efi_not_found) {
    mode = secure_boot_disabled;
  } else if (efi_failed(status)) {
    stub_print(STUB_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
    mode = secure_boot_undetermined;
  } else if (value == 0) {
    mode = secure_boot_disabled;
  } else {
    size = 1;
    status = runtime_services()->get_variable(setup_mode_name, &efi_global_variable_guid, nullptr, &size, &value);
    // An unreadable SetupMode counts as not being in setup mode, so a failed read here cannot turn
    // the answer to disabled.
    if (!efi_failed(status) && value == 1) {
      mode = secure_boot_disabled;
    } else {
      // The shim's own state: validation switched off by the machine's
      // owner, trusted only from a variable the OS cannot have written
      // (volatile, so set during this boot).
      uint32_t attributes = 0;
      size = 1;
      status = runtime_services()->get_variable(mok_state_name, &mok_variable_vendor_guid, &attributes, &size, &value);
      if (!efi_failed(status) && !(attributes & efi_variable_non_volatile) && value == 1)
        mode = secure_boot_disabled;
      else
        mode = secure_boot_enabled;
    }
  }
  if (mode == secure_boot_enabled) stub_print(STUB_INFO "UEFI Secure Boot is enabled.\n");
  stub_firmware.secure_boot_mode = mode;
  return mode;
}

// No end is passed in: the caller must make sure that the header and the event, up to the size
// field behind its digests, can be read.
uint64_t crypto_agile_event_size(const uint8_t* log, const uint8_t* event) {
  if (u32_at(log) != 0 || u32_at(log + 4) != ev_no_action) return 0;
  for (unsigned i = 8; i < 8 + 20; ++i)
    if (log[i]) return 0;
  const uint32_t data_size = u32_at(log + tcg_1_2_event_size_field);
  const uint8_t* data = log + tcg_1_2_event_data;
  if (data_size < spec_id_algorithms || memory_compare(data, spec_id_signature, sizeof spec_id_signature) != 0)
    return 0;
  // Two algorithms need 8 bytes, so the data must then be at least 36 long. The 64-bit product
  // keeps a huge count from wrapping past the check.
  const uint32_t algorithms = u32_at(data + spec_id_algorithm_count);
  // The list must lie inside the event's data.
  if (algorithms == 0 || uint64_t{algorithms} * 4 > data_size - spec_id_algorithms) return 0;

  if (u32_at(event + 8) != algorithms) return 0;
  uint64_t at = 12;
  for (uint32_t d = 0; d < algorithms; ++d) {
    // Digests may come in any order, so each id is looked up in the header's list for its length.
    // SHA-1 and SHA-256 give 12 + 22 + 34 = 68, and 30 bytes of event data then make 68 + 4 + 30 =
    // 102.
    const uint16_t id = u16_at(event + at);
    uint32_t a = 0;
    while (a < algorithms && u16_at(data + spec_id_algorithms + 4 * a) != id) ++a;
    if (a == algorithms) return 0;
    at += 2 + u16_at(data + spec_id_algorithms + 4 * a + 2);
  }
  const uint32_t event_size = u32_at(event + at);
  if (u32_at(event + 4) == 0 && event_size == 0) return 0;
  return at + 4 + event_size;
}

void install_tpm_event_log_table() {
  void* interface = nullptr;
  efi_physical_address first = 0, last = 0;
  bool truncated = false;
  uint8_t version;
  const efi_guid* final_events_guid = nullptr;
  if (!efi_failed(boot_services()->locate_protocol(&efi_tcg2_protocol_guid, nullptr, &interface)) && interface) {
    auto* tcg2 = static_cast<efi_tcg2_protocol*>(interface);
    efi_status status = tcg2->get_event_log(tcg2, efi_event_log_format_tcg_2, &first, &last, &truncated);
    // Success with address 0 also means there is no log in this format, so the older one is tried.
    if (efi_failed(status) || !first) {
      first = last = 0;
      status = tcg2->get_event_log(tcg2, efi_event_log_format_tcg_1_2, &first, &last, &truncated);
      if (efi_failed(status)) return;
      version = efi_event_log_format_tcg_1_2;
    } else {
      version = efi_event_log_format_tcg_2;
      final_events_guid = &efi_tcg2_final_events_table_guid;
    }
  } else {
    interface = nullptr;
    if (efi_failed(boot_services()->locate_protocol(&efi_cc_measurement_protocol_guid, nullptr, &interface)) ||
        !interface)
      return;
    auto* cc = static_cast<efi_cc_measurement_protocol*>(interface);
    if (efi_failed(cc->get_event_log(cc, efi_event_log_format_tcg_2, &first, &last, &truncated))) return;
    version = efi_event_log_format_tcg_2;
    final_events_guid = &efi_cc_final_events_table_guid;
  }
  if (!first) return;

  const auto* log = reinterpret_cast<const uint8_t*>(first);
  uint64_t log_size = 0;
  // A last address of 0 stands for a log without entries: the table is still installed, with size
  // 0.
  if (last) {
    // A last entry before the first would wrap the size round.
    if (last < first) return;
    const auto* last_entry = reinterpret_cast<const uint8_t*>(last);
    // The header event is a TCG 1.2 event in either format, so a log that
    // holds nothing else (as before the first measurement) is sized by its
    // TCG 1.2 header: the OS needs the header's list of algorithms to read
    // the final events.
    const uint64_t last_size = version == efi_event_log_format_tcg_1_2 || last == first
                                   ? tcg_1_2_event_data + uint64_t{u32_at(last_entry + tcg_1_2_event_size_field)}
                                   : crypto_agile_event_size(log, last_entry);
    // If the last entry does not parse, last_size is 0 and the copy ends just before it.
    log_size = last - first + last_size;
  }
  // table->size has 32 bits; the slack is subtracted here so that the allocation size fits as
  // well.
  if (log_size > 0xffffffffull - tpm_event_log_table_slack) return;

  tpm_event_log_table* table = nullptr;
  if (efi_failed(allocate_pool(efi_acpi_reclaim_memory, log_size + tpm_event_log_table_slack,
                               reinterpret_cast<void**>(&table)))) {
    stub_print(STUB_ERROR "ERROR: Unable to allocate memory for event log\n");
    return;
  }

  uint64_t final_size = 0;
  const auto* final_events =
      final_events_guid ? static_cast<const efi_final_events_table*>(find_config_table(*final_events_guid)) : nullptr;
  if (final_events && static_cast<int32_t>(final_events->number_of_events) > 0) {
    const auto count = static_cast<int32_t>(final_events->number_of_events);
    const uint8_t* event = final_events->events;
    for (int32_t i = 0; i < count; ++i) {
      // The final events have no header event of their own, so the main log's is used. After one
      // that does not parse the next start is unknown and the walk ends.
      const uint64_t size = crypto_agile_event_size(log, event);
      if (!size) break;
      final_size += size;
      event += size;
    }
  }

  memory_fill(table, 0, log_size + tpm_event_log_table_slack);
  table->size = static_cast<uint32_t>(log_size);
  table->final_events_preboot_size = static_cast<uint32_t>(final_size);
  table->version = version;
  memory_copy(table->log, log, log_size);
  if (efi_failed(boot_services()->install_configuration_table(&tpm_event_log_table_guid, table)))
    boot_services()->free_pool(table);
}
