/*
 * Leaves the firmware's boot services and hands the memory map on to the kernel. exit_boot first
 * reserves, from a snapshot of the map, what later steps need, because nothing can be allocated
 * after the exit. It then runs the exit, with fill_efi_info_callback writing the final map into
 * the boot record, and at last converts that map to E820. The flag exit_boot_services_called tells
 * the cleanup whether memory may still be freed.
 */
#include "exit_boot.h"

#include "memory_acceptance.h"
#include "memory_routines.h"
#include "pci_option_roms_and_quirks.h"
#include "stub_firmware.h"
#include "stub_options.h"
#include "unaccepted_memory_recording.h"

namespace {

constexpr uint64_t e820_entries_without_extension = 96;

uint32_t low_half(uint64_t value) { return static_cast<uint32_t>(value); }

// Takes back the published map when the exit does not go ahead.
void withdraw_final_map(boot_memory_map* map) {
  // The entry goes before the memory, so that no installed table points at a freed buffer.
  boot_services()->install_configuration_table(&boot_memory_map_guid, nullptr);
  boot_services()->free_pool(map);
}

}  // namespace

// A count of 96 gives 0 and 100 gives 4; the comparison keeps the unsigned subtraction from
// wrapping.
uint64_t e820_extension_entries_for(uint64_t count) {
  return count > e820_entries_without_extension ? count - e820_entries_without_extension : 0;
}

// May run twice, the second time after a failed exit, so it just overwrites fields and calls no
// firmware service.
efi_status fill_efi_info_callback(boot_memory_map* map, void* context) {
  auto* info = static_cast<efi_info_record*>(context);
  const uint64_t system_table = reinterpret_cast<uintptr_t>(stub_firmware.system_table);
  const uint64_t descriptors = reinterpret_cast<uintptr_t>(map->descriptors);
  info->efi_loader_signature = efi_loader_signature_64;
  set_efi_system_table_address(*info, system_table);
  info->efi_memdesc_size = low_half(map->descriptor_size);
  info->efi_memdesc_version = map->descriptor_version;
  set_efi_memory_map_address(*info, descriptors);
  info->efi_memmap_size = low_half(map->map_size);
  return efi_success;
}

efi_status exit_boot_services_with_retry(efi_handle image, void* context, exit_boot_callback callback) {
  // Comes before the map is read, so that a map change it causes cannot make the key stale.
  if (stub_options.disable_early_pci_dma) disable_pci_busmastering();

  boot_memory_map* map = nullptr;
  efi_status status = fetch_memory_map(&map, true);
  if (efi_failed(status)) return status;

  status = callback(map, context);
  if (efi_failed(status)) {
    withdraw_final_map(map);
    return status;
  }

  efi_boot_services* services = boot_services();
  // Set before the call, since even a failed ExitBootServices may have shut down part of the
  // firmware.
  stub_firmware.exit_boot_services_called = true;
  status = services->exit_boot_services(image, map->map_key);
  // Success returns here too; a stale key alone leads to the second try.
  if (status != efi_invalid_parameter) return status;

  // The map changed since it was read. Only the memory-map services may be
  // used now, and nothing may be allocated: read it again into the same
  // buffer.
  map->map_size = map->buffer_size;
  status = services->get_memory_map(&map->map_size, reinterpret_cast<efi_memory_descriptor*>(map->descriptors),
                                    &map->map_key, &map->descriptor_size, &map->descriptor_version);
  if (efi_failed(status)) return status;
  // The new map may differ in size, so the record must be filled again.
  status = callback(map, context);
  if (efi_failed(status)) return status;
  return services->exit_boot_services(image, map->map_key);
}

efi_status exit_boot(efi_handle image, boot_parameter_record* record) {
  e820_extension extension{};
  // Asked before allocate_unaccepted_table runs, as afterwards a loader's table could not be told
  // from the stub's own.
  const bool table_from_loader = find_config_table(unaccepted_memory_table_guid) != nullptr;
  {
    boot_memory_map* snapshot = nullptr;
    efi_status status = fetch_memory_map(&snapshot, false);
    if (efi_failed(status)) return status;
    pool_pointer<boot_memory_map> map(snapshot);
    const uint64_t count = descriptor_count(map.get());

    pool_pointer<setup_data> reserved;
    const uint64_t entries = e820_extension_entries_for(count);
    // With no entries to reserve, extension.node stays null and its capacity 0.
    if (entries) {
      status = allocate_pool(efi_loader_data, e820_extension_bytes(entries), reserved.out());
      if (efi_failed(status)) return status;
      memory_fill(reserved.get(), 0, sizeof(setup_data));
    }
    status = allocate_unaccepted_table(count, map.get());
    if (efi_failed(status)) return status;
    // release() gives up ownership, so the node outlives this block.
    extension.node = reserved.release();
    extension.capacity = entries;
  }

  efi_status status = exit_boot_services_with_retry(image, &record->efi_info, fill_efi_info_callback);
  if (efi_failed(status)) {
    // Before ExitBootServices what this step reserved is still ours to
    // give back (a table a boot loader made stays).
    if (!stub_firmware.exit_boot_services_called) {
      if (extension.node) boot_services()->free_pool(extension.node);
      if (unaccepted_table_pointer && !table_from_loader) {
        boot_services()->install_configuration_table(&unaccepted_memory_table_guid, nullptr);
        boot_services()->free_pool(unaccepted_table_pointer);
        unaccepted_table_pointer = nullptr;
      }
    }
    return status;
  }
  // Boot services are gone, so the conversion has to fit in the room reserved above.
  return convert_memory_map_to_e820(record, extension);
}
