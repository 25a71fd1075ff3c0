// The few UEFI records and services the UEFI applications of testing/ use
// (the runner's helper and self-test, the 64-bit test loader, the
// firmware fixture), declared from the UEFI standard's definitions. Every
// service is called through a pointer with the firmware's (Microsoft x64)
// convention.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace uefi {

// Mirrors the firmware's binary tables as plain structs, so an application can call UEFI services
// without a firmware library. Control starts from the SystemTable pointer that efi_main receives;
// its runtime_services and boot_services lead to the callable function pointers. Protocol
// interfaces come back from the boot services as void* under a Guid and are cast to the struct
// that belongs to that Guid. Member order and size are the interface itself: services declared as
// void* only hold their slot, and removing one would shift every later call to the wrong function.
#define UEFIAPI __attribute__((ms_abi))

using Status = uint64_t;
using Handle = void*;

constexpr Status success = 0;
// The top bit marks an error, so not_found is 0x800000000000000e. Warnings are nonzero with this
// bit clear; a comparison with success therefore treats them as failures too.
constexpr Status error_bit = 1ull << 63;
constexpr Status load_error = error_bit | 1;
constexpr Status invalid_parameter = error_bit | 2;
constexpr Status unsupported = error_bit | 3;
constexpr Status buffer_too_small = error_bit | 5;
constexpr Status not_found = error_bit | 14;

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

// Comparing raw bytes is sound because 4 + 2 + 2 + 8 fills all 16 bytes and leaves no padding.
inline bool operator==(const Guid& a, const Guid& b) {
  const uint8_t* x = reinterpret_cast<const uint8_t*>(&a);
  const uint8_t* y = reinterpret_cast<const uint8_t*>(&b);
  for (size_t i = 0; i < sizeof(Guid); ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// 24 bytes long, so the first service pointer of a table that starts with it lies at offset 0x18.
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
// The standard wants runtime access combined with boot service access; a usual boot entry has all
// three bits, 0x7.
constexpr uint32_t variable_runtime_access = 0x4;

enum ResetType : uint32_t { reset_cold = 0, reset_warm = 1, reset_shutdown = 2 };

// No assertion guards these offsets: get_variable must stay at 0x48, set_variable at 0x58 and
// reset_system at 0x68.
struct RuntimeServices {
  TableHeader header;
  void* get_time;
  void* set_time;
  void* get_wakeup_time;
  void* set_wakeup_time;
  void* set_virtual_address_map;
  void* convert_pointer;
  // data_size is the buffer's capacity going in and the variable's size coming out; a buffer that
  // is too small yields buffer_too_small. attributes may be null.
  Status(UEFIAPI* get_variable)(const char16_t* name, const Guid* vendor, uint32_t* attributes, uint64_t* data_size,
                                void* data);
  void* get_next_variable_name;
  // By the standard, a data_size of 0 deletes an ordinary variable instead of storing an empty
  // one.
  Status(UEFIAPI* set_variable)(const char16_t* name, const Guid* vendor, uint32_t attributes, uint64_t data_size,
                                const void* data);
  void* get_next_high_monotonic_count;
  void(UEFIAPI* reset_system)(ResetType type, Status status, uint64_t data_size, const void* data);
};

// Chooses how allocate_pages reads *memory on entry: ignored, as the highest address allowed, or
// as the exact address wanted.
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

// Firmware may use larger descriptors than these 40 bytes, so a walk over the map must step by the
// returned descriptor_size. Pages are 4 KiB: number_of_pages 16 covers 0x10000 bytes.
struct MemoryDescriptor {
  uint32_t type;
  uint32_t pad;
  uint64_t physical_start;
  uint64_t virtual_start;
  uint64_t number_of_pages;
  uint64_t attribute;
};

// Header of one node in a packed chain. The length is kept as two bytes because nodes follow each
// other without alignment, and it counts this 4-byte header too.
struct DevicePath {
  uint8_t type;
  uint8_t subtype;
  uint8_t length[2];
};

enum InterfaceType : uint32_t { native_interface = 0 };
enum LocateSearchType : uint32_t { all_handles = 0, by_register_notify = 1, by_protocol = 2 };

// The boot services, in the table's order.
struct BootServices {
  TableHeader header;
  void* raise_tpl;
  void* restore_tpl;
  Status(UEFIAPI* allocate_pages)(AllocateType type, MemoryType memory_type, uint64_t pages, uint64_t* memory);
  Status(UEFIAPI* free_pages)(uint64_t memory, uint64_t pages);
  // The returned map_key identifies this state of the map; a later allocation or release can make
  // it stale.
  Status(UEFIAPI* get_memory_map)(uint64_t* map_size, void* map, uint64_t* map_key, uint64_t* descriptor_size,
                                  uint32_t* descriptor_version);
  Status(UEFIAPI* allocate_pool)(MemoryType pool_type, uint64_t size, void** buffer);
  Status(UEFIAPI* free_pool)(void* buffer);
  void* create_event;
  void* set_timer;
  void* wait_for_event;
  void* signal_event;
  void* close_event;
  void* check_event;
  Status(UEFIAPI* install_protocol_interface)(Handle* handle, const Guid* protocol, InterfaceType type,
                                              void* interface);
  void* reinstall_protocol_interface;
  Status(UEFIAPI* uninstall_protocol_interface)(Handle handle, const Guid* protocol, void* interface);
  Status(UEFIAPI* handle_protocol)(Handle handle, const Guid* protocol, void** interface);
  void* reserved;
  void* register_protocol_notify;
  void* locate_handle;
  // Moves *device_path on to the part that the device found does not cover.
  Status(UEFIAPI* locate_device_path)(const Guid* protocol, DevicePath** device_path, Handle* device);
  Status(UEFIAPI* install_configuration_table)(const Guid* guid, void* table);
  Status(UEFIAPI* load_image)(bool boot_policy, Handle parent, DevicePath* device_path, void* source_buffer,
                              uint64_t source_size, Handle* image);
  Status(UEFIAPI* start_image)(Handle image, uint64_t* exit_data_size, char16_t** exit_data);
  Status(UEFIAPI* exit)(Handle image, Status status, uint64_t exit_data_size, char16_t* exit_data);
  Status(UEFIAPI* unload_image)(Handle image);
  // Accepts only the key of the current memory map; on invalid_parameter the caller fetches the
  // map again and retries. After success, boot services must no longer be called.
  Status(UEFIAPI* exit_boot_services)(Handle image, uint64_t map_key);
  void* get_next_monotonic_count;
  Status(UEFIAPI* stall)(uint64_t microseconds);
  // The timeout is in seconds, and 0 switches the watchdog off.
  Status(UEFIAPI* set_watchdog_timer)(uint64_t timeout, uint64_t code, uint64_t data_size, char16_t* data);
  void* connect_controller;
  void* disconnect_controller;
  void* open_protocol;
  void* close_protocol;
  void* open_protocol_information;
  void* protocols_per_handle;
  // The handle array is allocated from pool, and the caller releases it with free_pool.
  Status(UEFIAPI* locate_handle_buffer)(LocateSearchType search, const Guid* protocol, void* search_key,
                                        uint64_t* count, Handle** buffer);
  Status(UEFIAPI* locate_protocol)(const Guid* protocol, void* registration, void** interface);
  void* install_multiple_protocol_interfaces;
  void* uninstall_multiple_protocol_interfaces;
  Status(UEFIAPI* calculate_crc32)(const void* data, uint64_t size, uint32_t* crc);
  void* copy_mem;
  void* set_mem;
  void* create_event_ex;
};

// These offsets catch a slot added or lost in BootServices: the 24-byte header plus two pointers
// puts allocate_pages at 24 + 2 * 8 = 0x28.
static_assert(offsetof(BootServices, allocate_pages) == 0x28);
static_assert(offsetof(BootServices, get_memory_map) == 0x38);
static_assert(offsetof(BootServices, handle_protocol) == 0x98);
static_assert(offsetof(BootServices, exit_boot_services) == 0xe8);
static_assert(offsetof(BootServices, locate_protocol) == 0x140);
static_assert(offsetof(BootServices, calculate_crc32) == 0x158);
static_assert(sizeof(MemoryDescriptor) == 40);

// vendor_guid tells what kind of table vendor_table points to, so check it before casting.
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

// load_options_size counts bytes, not UTF-16 units, and the options need not end in a NUL, so
// readers must stop at the size as well.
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
// Vendor namespace of the standard's own variables, such as BootNext and SecureBoot; the same name
// under another GUID is a different variable.
constexpr Guid global_variable = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
constexpr Guid device_path_protocol = {0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr Guid simple_file_system_protocol = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr Guid device_path_to_text_protocol = {
    0x8b843e20, 0x8132, 0x4852, {0x90, 0xcc, 0x55, 0x1a, 0x4e, 0x4a, 0x7f, 0x1c}};

// Device-path node types used to name a file on a volume.
constexpr uint8_t device_path_media = 4;
constexpr uint8_t device_path_media_file_path = 4;
constexpr uint8_t device_path_end = 0x7f;
constexpr uint8_t device_path_end_entire = 0xff;

// Joins the little-endian bytes without an unaligned 16-bit read: 0x04, 0x01 gives 0x0104, or 260
// bytes.
inline uint16_t device_path_node_length(const DevicePath* node) {
  return static_cast<uint16_t>(node->length[0] | node->length[1] << 8);
}

// The simple file system and its file protocol (reading only).
struct FileProtocol {
  uint64_t revision;
  // The name is resolved relative to self, so opening starts from the root that open_volume
  // returns.
  Status(UEFIAPI* open)(FileProtocol* self, FileProtocol** file, const char16_t* name, uint64_t mode,
                        uint64_t attributes);
  Status(UEFIAPI* close)(FileProtocol* self);
  void* delete_file;
  // size holds the buffer's capacity on entry and the bytes read on return; 0 means the end of the
  // file.
  Status(UEFIAPI* read)(FileProtocol* self, uint64_t* size, void* buffer);
  void* write;
  void* get_position;
  void* set_position;
  void* get_info;
  void* set_info;
  void* flush;
};

constexpr uint64_t file_mode_read = 1;

struct SimpleFileSystem {
  uint64_t revision;
  Status(UEFIAPI* open_volume)(SimpleFileSystem* self, FileProtocol** root);
};

// Both conversions return a pool-allocated string that the caller frees with free_pool, or null
// when none could be made.
struct DevicePathToText {
  char16_t*(UEFIAPI* convert_device_node_to_text)(const DevicePath* node, bool display_only, bool allow_shortcuts);
  char16_t*(UEFIAPI* convert_device_path_to_text)(const DevicePath* path, bool display_only, bool allow_shortcuts);
};

}  // namespace uefi
