// The firmware's basic types, written from the UEFI standard: status
// codes, GUIDs, table headers and memory descriptors. Every firmware
// service is reached through a function pointer of the firmware's calling
// convention (efi_api); the image links nothing of the firmware.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The calling convention of every firmware service and protocol member.
#define efi_api __attribute__((ms_abi))

using efi_status = uint64_t;
using efi_handle = void*;
using efi_event = void*;
using efi_physical_address = uint64_t;
using efi_virtual_address = uint64_t;
using char16 = uint16_t;

inline constexpr efi_status efi_error_bit = 1ull << 63;
inline constexpr bool efi_failed(efi_status status) { return (status & efi_error_bit) != 0; }

enum : efi_status {
  efi_success = 0,
  efi_load_error = efi_error_bit | 1,
  efi_invalid_parameter = efi_error_bit | 2,
  efi_unsupported = efi_error_bit | 3,
  efi_bad_buffer_size = efi_error_bit | 4,
  efi_buffer_too_small = efi_error_bit | 5,
  efi_not_ready = efi_error_bit | 6,
  efi_device_error = efi_error_bit | 7,
  efi_write_protected = efi_error_bit | 8,
  efi_out_of_resources = efi_error_bit | 9,
  efi_not_found = efi_error_bit | 14,
  efi_access_denied = efi_error_bit | 15,
  efi_timeout = efi_error_bit | 18,
  efi_aborted = efi_error_bit | 21,
  efi_security_violation = efi_error_bit | 26,
};

struct efi_guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(efi_guid) == 16);

bool efi_guid_equal(const efi_guid& a, const efi_guid& b);

struct efi_table_header {
  uint64_t signature;
  uint32_t revision;
  uint32_t header_size;
  uint32_t crc32;
  uint32_t reserved;
};
static_assert(sizeof(efi_table_header) == 24);

// Memory types of the memory map and of allocations.
enum efi_memory_type : uint32_t {
  efi_reserved_memory_type = 0,
  efi_loader_code = 1,
  efi_loader_data = 2,
  efi_boot_services_code = 3,
  efi_boot_services_data = 4,
  efi_runtime_services_code = 5,
  efi_runtime_services_data = 6,
  efi_conventional_memory = 7,
  efi_unusable_memory = 8,
  efi_acpi_reclaim_memory = 9,
  efi_acpi_memory_nvs = 10,
  efi_memory_mapped_io = 11,
  efi_memory_mapped_io_port_space = 12,
  efi_pal_code = 13,
  efi_persistent_memory = 14,
  efi_unaccepted_memory = 15,
};

// Memory attributes of a descriptor (and of the memory attribute protocol).
enum : uint64_t {
  efi_memory_wb = 0x8,
  efi_memory_xp = 0x4000,
  efi_memory_ro = 0x20000,
  efi_memory_more_reliable = 0x10000,
  efi_memory_specific_purpose = 0x40000,
  efi_memory_hot_pluggable = 0x100000,
};

// One descriptor of the memory map. The firmware reports its own
// descriptor size, which may be larger than this: walk maps with it.
struct efi_memory_descriptor {
  uint32_t type;
  uint32_t pad;
  efi_physical_address physical_start;
  efi_virtual_address virtual_start;
  uint64_t number_of_pages;
  uint64_t attribute;
};
static_assert(offsetof(efi_memory_descriptor, physical_start) == 8);
static_assert(offsetof(efi_memory_descriptor, number_of_pages) == 24);
static_assert(offsetof(efi_memory_descriptor, attribute) == 32);
static_assert(sizeof(efi_memory_descriptor) == 40);

inline constexpr uint64_t efi_page_size = 4096;

enum efi_allocate_type : uint32_t {
  efi_allocate_any_pages = 0,
  efi_allocate_max_address = 1,
  efi_allocate_address = 2,
};

enum efi_locate_search_type : uint32_t {
  efi_all_handles = 0,
  efi_by_register_notify = 1,
  efi_by_protocol = 2,
};

// A device-path node header; nodes follow each other, length bytes apart.
struct __attribute__((packed)) efi_device_path {
  uint8_t type;
  uint8_t subtype;
  uint16_t length;
};
static_assert(sizeof(efi_device_path) == 4);

struct efi_configuration_table {
  efi_guid vendor_guid;
  void* vendor_table;
};
static_assert(sizeof(efi_configuration_table) == 24);
