// The firmware protocols through which the stub reads files, written from
// the UEFI standard: load file 2 (a boot loader serving one file on a
// device path), the simple file system with its file protocol and file
// information record, and the conversion of device-path text.
#pragma once

#include "efi_protocols.h"

inline constexpr efi_guid efi_load_file2_protocol_guid = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
inline constexpr efi_guid efi_simple_file_system_protocol_guid = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid efi_device_path_from_text_protocol_guid = {
    0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};
inline constexpr efi_guid efi_file_info_guid = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid efi_device_path_protocol_guid = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// Device-path node types and subtypes the stub looks at.
enum : uint8_t {
  device_path_media = 4,
  device_path_media_vendor = 3,
  device_path_media_file_path = 4,
  device_path_end = 0x7f,
  device_path_end_entire = 0xff,
};

struct efi_load_file2_protocol {
  // buffer null or *buffer_size too small: EFI_BUFFER_TOO_SMALL with the
  // size needed.
  efi_status(efi_api* load_file)(efi_load_file2_protocol* self, efi_device_path* file_path, bool boot_policy,
                                 uint64_t* buffer_size, void* buffer);
};

struct efi_file_protocol {
  uint64_t revision;
  efi_status(efi_api* open)(efi_file_protocol* self, efi_file_protocol** new_handle, const char16* file_name,
                            uint64_t open_mode, uint64_t attributes);
  efi_status(efi_api* close)(efi_file_protocol* self);
  void* delete_file;
  // *buffer_size in: bytes wanted; out: bytes read (0 at the end of the file).
  efi_status(efi_api* read)(efi_file_protocol* self, uint64_t* buffer_size, void* buffer);
  void* write;
  void* get_position;
  void* set_position;
  efi_status(efi_api* get_info)(efi_file_protocol* self, const efi_guid* information_type, uint64_t* buffer_size,
                                void* buffer);
  void* set_info;
  void* flush;
};
static_assert(offsetof(efi_file_protocol, read) == 32);
static_assert(offsetof(efi_file_protocol, get_info) == 64);

inline constexpr uint64_t efi_file_mode_read = 1;

struct efi_simple_file_system_protocol {
  uint64_t revision;
  efi_status(efi_api* open_volume)(efi_simple_file_system_protocol* self, efi_file_protocol** root);
};

struct efi_time {
  uint16_t year;
  uint8_t month, day, hour, minute, second, pad1;
  uint32_t nanosecond;
  int16_t time_zone;
  uint8_t daylight, pad2;
};
static_assert(sizeof(efi_time) == 16);

struct efi_file_info {
  uint64_t size;  // of this record with its name
  uint64_t file_size;
  uint64_t physical_size;
  efi_time create_time;
  efi_time last_access_time;
  efi_time modification_time;
  uint64_t attribute;
  char16 file_name[];
};
static_assert(offsetof(efi_file_info, file_size) == 8);
static_assert(offsetof(efi_file_info, file_name) == 80);

struct efi_device_path_from_text_protocol {
  void* convert_text_to_device_node;
  // A new pool buffer with the path (the caller frees it), or null.
  efi_device_path*(efi_api* convert_text_to_device_path)(const char16* text);
};
