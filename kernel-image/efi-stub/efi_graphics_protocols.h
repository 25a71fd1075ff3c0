// The firmware's graphics output protocol and the display's EDID, written
// from the UEFI standard (12.9): modes, their pixel layout, the linear
// framebuffer of the current mode; and the GUID that marks the handles of
// the console's output devices.
#pragma once

#include "efi_protocols.h"

inline constexpr efi_guid efi_graphics_output_protocol_guid = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
inline constexpr efi_guid efi_edid_active_protocol_guid = {
    0xbd8c1056, 0x9f36, 0x44ec, {0x92, 0xa8, 0xa6, 0x33, 0x7f, 0x81, 0x79, 0x86}};
inline constexpr efi_guid efi_edid_discovered_protocol_guid = {
    0x1c0c34f6, 0xd380, 0x41fa, {0xa0, 0x49, 0x8a, 0xd0, 0x6c, 0x1a, 0x66, 0xaa}};
// Carried by the handles the firmware's console writes to.
inline constexpr efi_guid efi_console_out_device_guid = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

enum efi_graphics_pixel_format : uint32_t {
  pixel_red_green_blue_reserved_8bit = 0,
  pixel_blue_green_red_reserved_8bit = 1,
  pixel_bit_mask = 2,
  pixel_blt_only = 3,  // no framebuffer: the mode is reached through Blt only
};

struct efi_pixel_bitmask {
  uint32_t red_mask;
  uint32_t green_mask;
  uint32_t blue_mask;
  uint32_t reserved_mask;
};

struct efi_graphics_output_mode_information {
  uint32_t version;
  uint32_t horizontal_resolution;
  uint32_t vertical_resolution;
  efi_graphics_pixel_format pixel_format;
  efi_pixel_bitmask pixel_information;  // pixel_bit_mask only
  uint32_t pixels_per_scan_line;
};
static_assert(offsetof(efi_graphics_output_mode_information, pixel_format) == 12);
static_assert(offsetof(efi_graphics_output_mode_information, pixels_per_scan_line) == 32);
static_assert(sizeof(efi_graphics_output_mode_information) == 36);

struct efi_graphics_output_protocol_mode {
  uint32_t max_mode;
  uint32_t mode;  // the current one
  efi_graphics_output_mode_information* info;
  uint64_t size_of_info;
  efi_physical_address frame_buffer_base;
  uint64_t frame_buffer_size;
};
static_assert(offsetof(efi_graphics_output_protocol_mode, info) == 8);
static_assert(offsetof(efi_graphics_output_protocol_mode, frame_buffer_base) == 24);
static_assert(sizeof(efi_graphics_output_protocol_mode) == 40);

struct efi_graphics_output_protocol {
  // *info is a pool buffer of the firmware that the caller frees.
  efi_status(efi_api* query_mode)(efi_graphics_output_protocol* self, uint32_t mode_number, uint64_t* size_of_info,
                                  efi_graphics_output_mode_information** info);
  efi_status(efi_api* set_mode)(efi_graphics_output_protocol* self, uint32_t mode_number);
  void* blt;
  efi_graphics_output_protocol_mode* mode;
};
static_assert(offsetof(efi_graphics_output_protocol, mode) == 24);

// Both EDID protocols have this shape: the active one holds what the
// display will be driven with, the discovered one what it reported.
struct efi_edid_protocol {
  uint32_t size_of_edid;
  uint8_t* edid;  // null when size_of_edid is 0
};
static_assert(offsetof(efi_edid_protocol, edid) == 8);
