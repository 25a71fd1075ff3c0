// The firmware protocols and tables the stub's main road uses, with their
// GUIDs: the loaded image, the memory attribute protocol, the DXE
// services table (from the platform initialisation standard), the
// random number protocol and the memory-acceptance protocol; and the GUIDs
// of the configuration tables the stub publishes or reads.
#pragma once

#include "efi_system_table.h"

inline constexpr efi_guid efi_loaded_image_protocol_guid = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid efi_memory_attribute_protocol_guid = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
inline constexpr efi_guid efi_dxe_services_table_guid = {
    0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};
inline constexpr efi_guid efi_rng_protocol_guid = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
inline constexpr efi_guid memory_acceptance_protocol_guid = {
    0xc5a010fe, 0x38a7, 0x4531, {0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49}};
// Configuration tables the stub publishes for the kernel proper.
inline constexpr efi_guid boot_memory_map_guid = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
inline constexpr efi_guid unaccepted_memory_table_guid = {
    0xd5d1de3c, 0x105c, 0x44f9, {0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31}};

struct efi_loaded_image_protocol {
  uint32_t revision;
  efi_handle parent_handle;
  efi_system_table* system_table;
  efi_handle device_handle;
  efi_device_path* file_path;
  void* reserved;
  uint32_t load_options_size;  // bytes
  const void* load_options;
  void* image_base;
  uint64_t image_size;
  efi_memory_type image_code_type;
  efi_memory_type image_data_type;
  void* unload;
};
static_assert(offsetof(efi_loaded_image_protocol, device_handle) == 24);
static_assert(offsetof(efi_loaded_image_protocol, load_options_size) == 48);
static_assert(offsetof(efi_loaded_image_protocol, load_options) == 56);
static_assert(offsetof(efi_loaded_image_protocol, image_base) == 64);
static_assert(sizeof(efi_loaded_image_protocol) == 96);

struct efi_memory_attribute_protocol {
  efi_status(efi_api* get_memory_attributes)(efi_memory_attribute_protocol* self, efi_physical_address base,
                                             uint64_t length, uint64_t* attributes);
  efi_status(efi_api* set_memory_attributes)(efi_memory_attribute_protocol* self, efi_physical_address base,
                                             uint64_t length, uint64_t attributes);
  efi_status(efi_api* clear_memory_attributes)(efi_memory_attribute_protocol* self, efi_physical_address base,
                                               uint64_t length, uint64_t attributes);
};

// Memory types of the global coherency domain (GCD).
enum efi_gcd_memory_type : uint32_t {
  efi_gcd_memory_non_existent = 0,
  efi_gcd_memory_reserved = 1,
  efi_gcd_memory_system_memory = 2,
  efi_gcd_memory_mapped_io = 3,
  efi_gcd_memory_persistent = 4,
  efi_gcd_memory_more_reliable = 5,
};

struct efi_gcd_memory_space_descriptor {
  efi_physical_address base_address;
  uint64_t length;
  uint64_t capabilities;
  uint64_t attributes;
  efi_gcd_memory_type gcd_memory_type;
  efi_handle image_handle;
  efi_handle device_handle;
};
static_assert(offsetof(efi_gcd_memory_space_descriptor, gcd_memory_type) == 32);
static_assert(sizeof(efi_gcd_memory_space_descriptor) == 56);

inline constexpr uint64_t efi_dxe_services_signature = 0x565245535f455844;  // "DXE_SERV"

struct efi_dxe_services_table {
  efi_table_header header;
  // Global coherency domain: memory space.
  void* add_memory_space;
  void* allocate_memory_space;
  void* free_memory_space;
  void* remove_memory_space;
  efi_status(efi_api* get_memory_space_descriptor)(efi_physical_address base,
                                                   efi_gcd_memory_space_descriptor* descriptor);
  efi_status(efi_api* set_memory_space_attributes)(efi_physical_address base, uint64_t length, uint64_t attributes);
  void* get_memory_space_map;
  // I/O space, the dispatcher and the rest follow; the stub uses none.
  void* add_io_space;
  void* allocate_io_space;
  void* free_io_space;
  void* remove_io_space;
  void* get_io_space_descriptor;
  void* get_io_space_map;
  void* dispatch;
  void* schedule;
  void* trust;
  void* process_firmware_volume;
  void* set_memory_space_capabilities;
};
static_assert(offsetof(efi_dxe_services_table, get_memory_space_descriptor) == 56);
static_assert(offsetof(efi_dxe_services_table, set_memory_space_attributes) == 64);

struct efi_rng_protocol {
  void* get_info;
  // algorithm null: the firmware's default algorithm.
  efi_status(efi_api* get_rng)(efi_rng_protocol* self, const efi_guid* algorithm, uint64_t length, uint8_t* value);
};

// The firmware's memory-acceptance protocol: the stub calls only its first
// member, which lets the firmware hand over memory it has not accepted.
struct memory_acceptance_protocol {
  efi_status(efi_api* allow_unaccepted_memory)(memory_acceptance_protocol* self);
};
