/*
 * Has the firmware hash the caller's bytes, extend a register and log a tagged event for them, all
 * in one protocol call. measure_tagged_event picks a row of the fixed table and calls measure,
 * which looks for TCG2 first and the confidential-computing protocol second, then builds the
 * record in a pool buffer held only for that call. The absent flag travels back beside the status
 * because the status alone does not tell why nothing was measured.
 */
#include "tagged_event_measurement.h"

#include "efi_measurement_protocols.h"
#include "memory_routines.h"
#include "stub_console.h"
#include "stub_firmware.h"
#include "stub_memory.h"

namespace {

// Indexed by tagged_event_index, so the rows must keep the enum's order. The third value counts
// the NUL: "Tevra initrd" has 12 characters and is given as 13.
constexpr tagged_event_descriptor tagged_events[] = {
    {9, 0x8f3b22ec, 13, "Tevra initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

// The tagged event that follows the header: id, size, description.
constexpr uint32_t tagged_event_fixed = 8;

// *absent is set when the firmware has neither protocol.
efi_status measure(const void* data, uint64_t size, const tagged_event_descriptor& d, bool* absent) {
  void* interface = nullptr;
  efi_tcg2_protocol* tcg2 = nullptr;
  efi_cc_measurement_protocol* cc = nullptr;
  uint32_t register_index = d.pcr_index;
  if (!efi_failed(boot_services()->locate_protocol(&efi_tcg2_protocol_guid, nullptr, &interface)) && interface) {
    tcg2 = static_cast<efi_tcg2_protocol*>(interface);
  } else {
    // Cleared so that the null check below judges the second lookup alone.
    interface = nullptr;
    if (efi_failed(boot_services()->locate_protocol(&efi_cc_measurement_protocol_guid, nullptr, &interface)) ||
        !interface) {
      *absent = true;
      return efi_unsupported;
    }
    cc = static_cast<efi_cc_measurement_protocol*>(interface);
    const efi_status status = cc->map_pcr_to_mr_index(cc, d.pcr_index, &register_index);
    if (efi_failed(status)) return status;
  }

  // For the initrd this is 18 + 8 + 13 = 39 bytes.
  const uint32_t event_size = sizeof(efi_tcg2_event) + tagged_event_fixed + d.description_size;
  pool_pointer<efi_tcg2_event> event;
  efi_status status = allocate_pool(efi_loader_data, event_size, event.out());
  if (efi_failed(status)) return status;
  event->size = event_size;
  event->header.header_size = tagged_event_header_size;
  event->header.header_version = 1;
  event->header.pcr_index = register_index;
  event->header.event_type = ev_event_tag;
  uint8_t* tagged = reinterpret_cast<uint8_t*>(event.get()) + sizeof(efi_tcg2_event);
  memory_copy(tagged, &d.event_id, 4);
  memory_copy(tagged + 4, &d.description_size, 4);
  memory_copy(tagged + tagged_event_fixed, d.description, d.description_size);

  const efi_physical_address address = reinterpret_cast<uintptr_t>(data);
  return tcg2 ? tcg2->hash_log_extend_event(tcg2, 0, address, size, event.get())
              : cc->hash_log_extend_event(cc, 0, address, size, event.get());
}

}  // namespace

efi_status measure_tagged_event(const void* data, uint64_t size, tagged_event_index index) {
  bool absent = false;
  const efi_status status = measure(data, size, tagged_events[index], &absent);
  // Tests the flag, not the status: a failed register mapping can also return EFI_UNSUPPORTED, and
  // that one must be printed.
  if (efi_failed(status) && !absent)
    stub_print(STUB_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", static_cast<int>(index), status);
  return status;
}
