#include "platform_security_state.h"

#include "efi_protocols.h"
#include "stub_firmware.h"

efi_status get_rng_bytes(uint64_t size, void* buffer) {
  void* interface = nullptr;
  efi_status status = boot_services()->locate_protocol(&efi_rng_protocol_guid, nullptr, &interface);
  if (efi_failed(status)) return status;
  auto* rng = static_cast<efi_rng_protocol*>(interface);
  return rng->get_rng(rng, nullptr, size, static_cast<uint8_t*>(buffer));
}

efi_status install_random_seed_table() { return efi_not_found; }

uint8_t get_secure_boot_mode() { return secure_boot_undetermined; }

void install_tpm_event_log_table() {}
