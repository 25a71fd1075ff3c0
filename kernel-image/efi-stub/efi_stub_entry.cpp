#include "efi_stub_entry.h"

#include "boot_record.h"
#include "bounded_formatter.h"
#include "early_console.h"
#include "early_serial.h"
#include "exit_boot.h"
#include "graphics_output.h"
#include "hardware.h"
#include "initial_ramdisk.h"
#include "kernel_placement.h"
#include "load_options.h"
#include "memory_routines.h"
#include "paging_levels.h"
#include "pci_option_roms_and_quirks.h"
#include "platform_security_state.h"
#include "port_access.h"
#include "sev_guest.h"
#include "stub_console.h"
#include "stub_firmware.h"
#include "stub_memory.h"
#include "stub_options.h"
#include "stub_state.h"
#include "tdx_guest.h"

namespace {

void release_holdings() {
  if (holdings.kernel_placed) {
    return_pages_to_firmware(holdings.kernel.size, holdings.kernel.base);
    holdings.kernel_placed = false;
  }
  if (holdings.command_line) {
    free_pool_on_scope_exit(holdings.command_line);
    holdings.command_line = nullptr;
  }
  if (holdings.record_is_ours) {
    return_pages_to_firmware(boot_parameter_record_size, reinterpret_cast<uintptr_t>(holdings.record));
    holdings.record_is_ours = false;
  }
}

// A failure after ExitBootServices has been called: the firmware may
// neither print nor take the image back, so the early console (the serial
// port the command line named) shows the message and the processor halts.
[[noreturn]] void halt_after_exit_boot_services(efi_status status) {
  char message[96];
  stub_snprintf(message, sizeof message, "EFI stub: exit_boot() failed after ExitBootServices: 0x%lx", status);
  fatal_error_halt(message);
}

// Gives back what the run holds and ends the image with status.
[[noreturn]] void end_run(efi_status status) {
  release_holdings();
  stub_exit(holdings.image, status);
}

// A fatal step: its message (none when the step printed its own), the
// common one, then the end.
[[noreturn]] void fail(efi_status status, const char* message) {
  if (message) stub_print(message);
  stub_print(STUB_ERROR "ERROR: efi_stub_entry() failed!\n");
  end_run(status);
}

// The PE road: the loaded image, a record of our own and the command line
// from the load options.
boot_parameter_record* build_record_from_load_options(efi_handle image) {
  void* interface = nullptr;
  efi_status status = boot_services()->handle_protocol(image, &efi_loaded_image_protocol_guid, &interface);
  if (efi_failed(status)) {
    stub_print(STUB_ERROR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
    stub_exit(image, status);
  }
  stub_firmware.loaded_image = static_cast<efi_loaded_image_protocol*>(interface);

  efi_physical_address page = 0;
  status = allocate_pages_below(boot_parameter_record_size, &page, no_address_limit);
  if (efi_failed(status)) stub_exit(image, status);
  auto* record = reinterpret_cast<boot_parameter_record*>(static_cast<uintptr_t>(page));
  holdings.record = record;
  holdings.record_is_ours = true;
  memory_fill(record, 0, boot_parameter_record_size);
  record->hdr.root_flags = stub_root_flags;
  record->hdr.vid_mode = stub_vid_mode;
  record->hdr.type_of_loader = stub_type_of_loader;
  record->hdr.initrd_addr_max = stub_initrd_addr_max;

  char* line = convert_load_options_to_cmdline(stub_firmware.loaded_image);
  if (!line) end_run(efi_out_of_resources);
  holdings.command_line = line;
  const uint64_t address = reinterpret_cast<uintptr_t>(line);
  set_command_line_address(*record, address);
  return record;
}

void find_dxe_services() {
  auto* dxe = static_cast<efi_dxe_services_table*>(find_config_table(efi_dxe_services_table_guid));
  if (dxe && dxe->header.signature != efi_dxe_services_signature) {
    stub_print(STUB_WARNING "WARNING: Ignoring DXE services table: invalid signature\n");
    dxe = nullptr;
  }
  stub_firmware.dxe_services = dxe;
}

void find_memory_attribute_protocol() {
  void* interface = nullptr;
  if (!efi_failed(boot_services()->locate_protocol(&efi_memory_attribute_protocol_guid, nullptr, &interface)))
    stub_firmware.memory_attribute = static_cast<efi_memory_attribute_protocol*>(interface);
}

// The early console of the decompressor, for a halt after the firmware is
// gone: the serial port "earlyprintk" or "console" names (no screen: under
// UEFI there may be no text mode). The firmware owns and prints through
// the port: it is left alone here and programmed only by a halt that needs
// it (a failure after ExitBootServices, a kernel the decompressor cannot
// place).
void configure_early_console() {
  install_default_port_operations();
  detect_tdx_guest();
  early_console_halt_preparation = configure_early_serial;
}

void store_initial_ramdisk(boot_parameter_record* record, const initrd_table* table) {
  if (!table || table->size == 0) return;
  set_initial_ramdisk_address(*record, table->base);
  set_initial_ramdisk_size(*record, table->size);
}

void ask_firmware_to_hand_over_unaccepted_memory() {
  void* interface = nullptr;
  if (efi_failed(boot_services()->locate_protocol(&memory_acceptance_protocol_guid, nullptr, &interface))) return;
  auto* protocol = static_cast<memory_acceptance_protocol*>(interface);
  if (efi_failed(protocol->allow_unaccepted_memory(protocol)))
    stub_print(STUB_ERROR "ERROR: Memory acceptance protocol failed\n");
}

}  // namespace

void stub_exit(efi_handle image, efi_status status) {
  if (!stub_firmware.exit_boot_services_called)
    stub_firmware.system_table->boot_services->exit(image, status, 0, nullptr);
  // Exit does not come back; should it, or should the firmware be gone,
  // nothing is left but to stop.
  hw_halt_forever();
}

void efi_stub_entry(efi_handle image, efi_system_table* system_table, boot_parameter_record* record) {
  if (!system_table) hw_halt_forever();
  stub_firmware.system_table = system_table;
  holdings = stub_holdings{};
  holdings.image = image;
  if (system_table->header.signature != efi_system_table_signature) stub_exit(image, efi_invalid_parameter);

  if (!record) record = build_record_from_load_options(image);
  holdings.record = record;

  const uint64_t unsupported = unsupported_snp_features(read_encryption_status());
  if (unsupported) {
    stub_print(STUB_ERROR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n", unsupported);
    end_run(efi_unsupported);
  }

  find_dxe_services();
  find_memory_attribute_protocol();

  efi_status status = efi_setup_5level_paging();
  if (efi_failed(status)) fail(status, STUB_ERROR "ERROR: efi_setup_5level_paging() failed!\n");

  const auto* command_line = reinterpret_cast<const char*>(static_cast<uintptr_t>(command_line_address(*record)));
  const char* kaslr_off_option = find_kaslr_off_option(command_line);

  status = parse_stub_options(command_line);
  if (efi_failed(status)) fail(status, STUB_ERROR "ERROR: Failed to parse options\n");
  if (stub_options.mem_encrypt > 0) record->hdr.xloadflags |= xloadflags_memory_encryption;

  active_boot_record = record;
  configure_early_console();

  status = kernel_placement(record, kaslr_off_option, &holdings.kernel);
  if (efi_failed(status)) fail(status, STUB_ERROR "ERROR: Failed to decompress kernel\n");
  holdings.kernel_placed = true;

  initrd_table* initrd = nullptr;
  status = fetch_initial_ramdisk(stub_firmware.loaded_image, record->hdr.initrd_addr_max, no_address_limit, &initrd);
  if (efi_failed(status)) fail(status, nullptr);
  store_initial_ramdisk(record, initrd);

  if (record->secure_boot == 0) record->secure_boot = get_secure_boot_mode();
  install_random_seed_table();
  install_tpm_event_log_table();

  memory_fill(&record->screen_info, 0, sizeof record->screen_info);
  memory_fill(record->edid_info, 0, sizeof record->edid_info);
  configure_graphics_output(&record->screen_info, record->edid_info);

  copy_pci_option_roms(record);
  if (firmware_vendor_is("Apple")) {
    retrieve_apple_device_properties(record);
    apple_set_os();
  }

  ask_firmware_to_hand_over_unaccepted_memory();

  status = exit_boot(image, record);
  if (efi_failed(status)) {
    if (stub_firmware.exit_boot_services_called) halt_after_exit_boot_services(status);
    fail(status, STUB_ERROR "ERROR: exit_boot() failed!\n");
  }

  enable_memory_encryption_guest(record);
  switch_paging_levels();
  hw_jump_to_kernel(holdings.kernel.base + holdings.kernel.entry_offset, reinterpret_cast<uintptr_t>(record));
}
