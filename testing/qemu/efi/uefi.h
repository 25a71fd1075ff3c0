// The few UEFI records and services the runner's UEFI applications use,
// declared from the UEFI standard's definitions. Every service is
// called through a pointer with the firmware's (Microsoft x64) convention.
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

struct BootServices {
  TableHeader header;
  void* raise_tpl;
  void* restore_tpl;
  void* allocate_pages;
  void* free_pages;
  void* get_memory_map;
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
};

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
