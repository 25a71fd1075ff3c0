/*
 * Wraps the boot services' page and pool calls and builds configuration-table lookup and
 * memory-map snapshots beside them. Everything goes through stub_firmware.system_table, so that
 * pointer must be set before a call reaches the firmware. Page counts are rounded up alike on
 * allocation and return, so a caller gives back the byte size it asked for. A snapshot stays owned
 * by a local pool_pointer until it is complete, which frees it on the early returns.
 */
#include "stub_memory.h"

#include "stub_firmware.h"

namespace {

// Adding the remainder's page after the division cannot overflow, as rounding the size up first
// could: 0x1001 gives 1 + 1 = 2 pages, 0 gives 0.
uint64_t pages_for(uint64_t size) { return size / efi_page_size + (size % efi_page_size != 0); }

}  // namespace

// With highest 0x6800 the limit becomes 0x5fff, since the page at 0x6000 would reach past 0x6800.
efi_status allocate_pages_below(uint64_t size, efi_physical_address* address, uint64_t highest) {
  // The firmware takes the highest address the allocation may reach: the
  // last byte before a page boundary (no limit wraps round to all ones).
  efi_physical_address limit = ((highest + 1) & ~(efi_page_size - 1)) - 1;
  const efi_status status =
      boot_services()->allocate_pages(efi_allocate_max_address, efi_loader_data, pages_for(size), &limit);
  // limit goes in as the bound and comes back as the start of the pages; on failure the caller's
  // address stays untouched.
  if (!efi_failed(status)) *address = limit;
  return status;
}

void return_pages_to_firmware(uint64_t size, efi_physical_address address) {
  if (size == 0) return;
  boot_services()->free_pages(address, pages_for(size));
}

efi_status allocate_pool(efi_memory_type type, uint64_t size, void** buffer) {
  return boot_services()->allocate_pool(type, size, buffer);
}

void free_pool_on_scope_exit(void* pointer) {
  if (pointer) boot_services()->free_pool(pointer);
}

void* find_config_table(const efi_guid& guid) {
  const efi_system_table* table = stub_firmware.system_table;
  for (uint64_t i = 0; i < table->number_of_table_entries; ++i) {
    const efi_configuration_table& entry = table->configuration_table[i];
    if (efi_guid_equal(entry.vendor_guid, guid)) return entry.vendor_table;
  }
  return nullptr;
}

efi_status fetch_memory_map(boot_memory_map** map_out, bool install) {
  efi_boot_services* services = boot_services();
  const efi_memory_type pool_type = install ? efi_acpi_reclaim_memory : efi_loader_data;

  uint64_t size = 0, key = 0, descriptor_size = 0;
  uint32_t descriptor_version = 0;
  // A zero size makes the firmware answer "buffer too small" and report the bytes needed and its
  // descriptor size, so here that error is the expected answer.
  efi_status status = services->get_memory_map(&size, nullptr, &key, &descriptor_size, &descriptor_version);
  if (status != efi_buffer_too_small) return efi_load_error;

  // Room for the descriptors the allocation below may add to the map.
  const uint64_t slack_unit =
      descriptor_size > sizeof(efi_memory_descriptor) ? descriptor_size : sizeof(efi_memory_descriptor);
  // With 48-byte descriptors and a 480-byte map this gives 480 + 32 * 48 = 2016 bytes.
  const uint64_t buffer_size = size + memory_map_slack_descriptors * slack_unit;
  pool_pointer<boot_memory_map> map;
  status = allocate_pool(pool_type, sizeof(boot_memory_map) + buffer_size, map.out());
  if (efi_failed(status)) return status;

  // Published before the map is read: installing a table may itself allocate memory, which would
  // make a map_key fetched earlier stale.
  if (install) {
    status = services->install_configuration_table(&boot_memory_map_guid, map.get());
    if (efi_failed(status)) return status;
  }

  map->map_size = buffer_size;
  map->buffer_size = buffer_size;
  status = services->get_memory_map(&map->map_size, reinterpret_cast<efi_memory_descriptor*>(map->descriptors),
                                    &map->map_key, &map->descriptor_size, &map->descriptor_version);
  if (efi_failed(status)) {
    // A null table removes the entry. This must come before the return, where map's destructor
    // frees the buffer the entry points to.
    if (install) services->install_configuration_table(&boot_memory_map_guid, nullptr);
    return status;
  }
  *map_out = map.release();
  return efi_success;
}
