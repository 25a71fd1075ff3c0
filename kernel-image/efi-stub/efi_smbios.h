// SMBIOS as the firmware offers it: the platform initialisation
// standard's SMBIOS protocol (volume 5), and the configuration table
// holding the SMBIOS 2.x 32-bit entry point (SMBIOS 3.x reference, 5.2.1).
#pragma once

#include "efi_protocols.h"

inline constexpr efi_guid efi_smbios_protocol_guid = {
    0x03583ff6, 0xcb36, 0x4940, {0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7}};
inline constexpr efi_guid smbios_table_guid = {
    0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// Every structure starts with this header; its strings follow the
// formatted part (length bytes from the start), each NUL-terminated, the
// set ending with an empty string.
struct __attribute__((packed)) smbios_structure_header {
  uint8_t type;
  uint8_t length;
  uint16_t handle;
};

inline constexpr uint8_t smbios_type_system_information = 1;
inline constexpr uint8_t smbios_type_end_of_table = 127;
// In a system-information structure: the product name's string number.
inline constexpr uint8_t smbios_system_product_name_offset = 5;

// GetNext from this handle starts at the first structure.
inline constexpr uint16_t smbios_handle_start = 0xfffe;

struct efi_smbios_protocol {
  void* add;
  void* update_string;
  void* remove;
  // type: null for any; producer: null when not wanted. *handle moves to
  // the structure returned; EFI_NOT_FOUND after the last one.
  efi_status(efi_api* get_next)(efi_smbios_protocol* self, uint16_t* handle, const uint8_t* type,
                                smbios_structure_header** record, efi_handle* producer);
  uint8_t major_version;
  uint8_t minor_version;
};
static_assert(offsetof(efi_smbios_protocol, get_next) == 24);

// The 32-bit entry point ("_SM_"): its checksum covers entry_point_length
// bytes; the intermediate one ("_DMI_") covers the 15 bytes from 0x10.
struct __attribute__((packed)) smbios_entry_point32 {
  char anchor[4];  // "_SM_"
  uint8_t checksum;
  uint8_t entry_point_length;
  uint8_t major_version;
  uint8_t minor_version;
  uint16_t max_structure_size;
  uint8_t revision;
  uint8_t formatted_area[5];
  char intermediate_anchor[5];  // "_DMI_"
  uint8_t intermediate_checksum;
  uint16_t structure_table_length;
  uint32_t structure_table_address;
  uint16_t number_of_structures;
  uint8_t bcd_revision;
};
static_assert(offsetof(smbios_entry_point32, intermediate_anchor) == 0x10);
static_assert(offsetof(smbios_entry_point32, structure_table_length) == 0x16);
static_assert(offsetof(smbios_entry_point32, structure_table_address) == 0x18);
static_assert(sizeof(smbios_entry_point32) == 0x1f);
inline constexpr uint32_t smbios_intermediate_length = 15;
