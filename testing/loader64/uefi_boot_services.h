// The UEFI boot services the 64-bit test loader calls, with the table
// layout of the UEFI standard up to ExitBootServices, and the memory-map
// records. The system table and the loaded-image protocol come from the
// runner's uefi.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi.h"

namespace loader64 {

using uefi::Handle;
using uefi::Status;

// Selects how allocate_pages reads the address passed in: ignored, the highest one allowed, or the
// exact one wanted.
enum AllocateType : uint32_t { allocate_any_pages = 0, allocate_max_address = 1, allocate_address = 2 };

// The numbers are fixed by UEFI. Firmware may report others, so descriptors hold the type as a
// plain uint32_t.
enum MemoryType : uint32_t {
  reserved_memory = 0,
  loader_code = 1,
  loader_data = 2,
  boot_services_code = 3,
  boot_services_data = 4,
  runtime_services_code = 5,
  runtime_services_data = 6,
  conventional_memory = 7,
  unusable_memory = 8,
  acpi_reclaim_memory = 9,
  acpi_memory_nvs = 10,
  memory_mapped_io = 11,
  memory_mapped_io_port_space = 12,
  pal_code = 13,
  persistent_memory = 14,
};

// Walk a map by the descriptor size get_memory_map returns, not by sizeof, since firmware may use
// larger records. Pages are 4 KiB.
struct MemoryDescriptor {
  uint32_t type;
  uint32_t pad;
  uint64_t physical_start;
  uint64_t virtual_start;
  uint64_t number_of_pages;
  uint64_t attribute;
};

// The order of the members is the firmware's binary interface. Services that are not called stay
// as void* so that the later ones keep their offsets.
struct BootServicesTable {
  uefi::TableHeader header;
  void* raise_tpl;
  void* restore_tpl;
  Status(UEFIAPI* allocate_pages)(AllocateType type, MemoryType memory_type, uint64_t pages, uint64_t* memory);
  void* free_pages;
  // map_size is the buffer's size on entry and the map's size on return.
  Status(UEFIAPI* get_memory_map)(uint64_t* map_size, void* map, uint64_t* map_key, uint64_t* descriptor_size,
                                  uint32_t* descriptor_version);
  void* allocate_pool;
  void* free_pool;
  void* create_event;
  void* set_timer;
  void* wait_for_event;
  void* signal_event;
  void* close_event;
  void* check_event;
  void* install_protocol_interface;
  void* reinstall_protocol_interface;
  void* uninstall_protocol_interface;
  Status(UEFIAPI* handle_protocol)(Handle handle, const uefi::Guid* protocol, void** interface);
  void* reserved;
  void* register_protocol_notify;
  void* locate_handle;
  void* locate_device_path;
  void* install_configuration_table;
  void* load_image;
  void* start_image;
  void* exit;
  void* unload_image;
  // map_key must come from the latest memory map; an allocation in between makes it stale and the
  // call fails.
  Status(UEFIAPI* exit_boot_services)(Handle image, uint64_t map_key);
};

// 24 bytes of header and two pointers come before it: 0x18 + 0x10 = 0x28.
static_assert(offsetof(BootServicesTable, allocate_pages) == 0x28);
static_assert(offsetof(BootServicesTable, get_memory_map) == 0x38);
static_assert(offsetof(BootServicesTable, handle_protocol) == 0x98);
static_assert(offsetof(BootServicesTable, exit_boot_services) == 0xe8);
static_assert(sizeof(MemoryDescriptor) == 40);

}  // namespace loader64
