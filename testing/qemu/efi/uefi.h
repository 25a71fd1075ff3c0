// The few UEFI records and services the UEFI applications of testing/ use
// (the runner's helper and self-test, the 64-bit test loader), declared
// from the UEFI standard's definitions. Every service is called through a
// pointer with the firmware's (Microsoft x64) convention.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace uefi {

#define UEFIAPI __attribute__((ms_abi))

using Status = uint64_t;
using Handle = void*;

constexpr Status success = 0;
constexpr Status error_bit = 1ull << 63;

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

inline bool operator==(const Guid& a, const Guid& b) {
  const uint8_t* x = reinterpret_cast<const uint8_t*>(&a);
  const uint8_t* y = reinterpret_cast<const uint8_t*>(&b);
  for (size_t i = 0; i < sizeof(Guid); ++i)
    if (x[i] != y[i]) return false;
  return true;
}

struct TableHeader {
  uint64_t signature;
  uint32_t revision;
  uint32_t header_size;
  uint32_t crc32;
  uint32_t reserved;
};

// Variable attributes.
constexpr uint32_t variable_non_volatile = 0x1;
constexpr uint32_t variable_boot_service_access = 0x2;
constexpr uint32_t variable_runtime_access = 0x4;

enum ResetType : uint32_t { reset_cold = 0, reset_warm = 1, reset_shutdown = 2 };

struct RuntimeServices {
  TableHeader header;
  void* get_time;
  void* set_time;
  void* get_wakeup_time;
  void* set_wakeup_time;
  void* set_virtual_address_map;
  void* convert_pointer;
  Status(UEFIAPI* get_variable)(const char16_t* name, const Guid* vendor, uint32_t* attributes, uint64_t* data_size,
                                void* data);
  void* get_next_variable_name;
  Status(UEFIAPI* set_variable)(const char16_t* name, const Guid* vendor, uint32_t attributes, uint64_t data_size,
                                const void* data);
  void* get_next_high_monotonic_count;
  void(UEFIAPI* reset_system)(ResetType type, Status status, uint64_t data_size, const void* data);
};

enum AllocateType : uint32_t { allocate_any_pages = 0, allocate_max_address = 1, allocate_address = 2 };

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

struct MemoryDescriptor {
  uint32_t type;
  uint32_t pad;
  uint64_t physical_start;
  uint64_t virtual_start;
  uint64_t number_of_pages;
  uint64_t attribute;
};

// The boot services up to ExitBootServices, in the table's order.
struct BootServices {
  TableHeader header;
  void* raise_tpl;
  void* restore_tpl;
  Status(UEFIAPI* allocate_pages)(AllocateType type, MemoryType memory_type, uint64_t pages, uint64_t* memory);
  void* free_pages;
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
  Status(UEFIAPI* handle_protocol)(Handle handle, const Guid* protocol, void** interface);
  void* reserved;
  void* register_protocol_notify;
  void* locate_handle;
  void* locate_device_path;
  void* install_configuration_table;
  void* load_image;
  void* start_image;
  void* exit;
  void* unload_image;
  Status(UEFIAPI* exit_boot_services)(Handle image, uint64_t map_key);
};

static_assert(offsetof(BootServices, allocate_pages) == 0x28);
static_assert(offsetof(BootServices, get_memory_map) == 0x38);
static_assert(offsetof(BootServices, handle_protocol) == 0x98);
static_assert(offsetof(BootServices, exit_boot_services) == 0xe8);
static_assert(sizeof(MemoryDescriptor) == 40);

struct ConfigurationTable {
  Guid vendor_guid;
  void* vendor_table;
};

struct SystemTable {
  TableHeader header;
  const char16_t* firmware_vendor;
  uint32_t firmware_revision;
  Handle console_in_handle;
  void* con_in;
  Handle console_out_handle;
  void* con_out;
  Handle standard_error_handle;
  void* std_err;
  RuntimeServices* runtime_services;
  BootServices* boot_services;
  uint64_t number_of_table_entries;
  ConfigurationTable* configuration_table;
};

struct LoadedImage {
  uint32_t revision;
  Handle parent_handle;
  SystemTable* system_table;
  Handle device_handle;
  void* file_path;
  void* reserved;
  uint32_t load_options_size;
  void* load_options;
  void* image_base;
  uint64_t image_size;
  uint32_t image_code_type;
  uint32_t image_data_type;
  void* unload;
};

constexpr Guid loaded_image_protocol = {0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr Guid global_variable = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

}  // namespace uefi
