// The graphics output step: choose a device of the firmware's graphics
// output protocol, switch its mode when "video=efifb:" asks for one, and
// describe the resulting linear framebuffer in screen_info and the
// display's EDID in edid_info.
#pragma once

#include "boot_parameter_record.h"
#include "efi_graphics_protocols.h"
#include "efi_types.h"

// What "video=efifb:" asked for; zero (nothing) at start.
enum efifb_request_kind : uint32_t {
  efifb_request_none = 0,
  efifb_request_mode = 1,
  efifb_request_resolution = 2,
  efifb_request_auto = 3,
  efifb_request_list = 4,
};
struct efifb_request_record {
  uint32_t kind;
  uint32_t mode_or_width;  // the mode number (kind 1) or the width (kind 2)
  uint32_t height;
  int32_t pixel_format;  // -1 any, 0 rgb, 1 bgr
  uint8_t depth;         // bits per pixel, 0 any
};
extern efifb_request_record efifb_request;

// The text after "efifb:" of a "video=" option: comma-separated items
// ("mode=N", "WxH[-rgb|-bgr|-D]", "auto", "list"), applied in order; an
// item of no known form is skipped. Never fails.
void parse_efifb_options(const char* options);

// Describes the chosen framebuffer in screen_info and the display's EDID
// in edid_info (128 bytes); both are zeroed by the caller beforehand.
// EFI_NOT_FOUND without a usable device, the firmware's status when no
// handle can be listed, else success. Never stops the boot.
efi_status configure_graphics_output(screen_info_record* screen_info, uint8_t* edid_info);

// A mode callback: true stops the walk at this mode.
using gop_mode_callback = bool (*)(const efi_graphics_output_mode_information* info, uint32_t mode, void* context);

// The first mode for which callback answers true, else default_mode.
// Modes whose QueryMode fails are skipped; every Info is freed after its
// callback.
uint32_t for_each_gop_mode(efi_graphics_output_protocol* gop, gop_mode_callback callback, void* context,
                           uint32_t default_mode);

// Bits per pixel: 32 for the two byte formats; for bit mask the span from
// the lowest to the highest bit of the four masks together (0 for none).
uint32_t pixel_bits(uint32_t pixel_format, const efi_pixel_bitmask& masks);

struct mask_position_size {
  uint8_t position;
  uint8_t size;
};
// The lowest set bit and the span up to the highest one; (0, 0) for 0.
mask_position_size mask_to_pos_size(uint32_t mask);

// Waits for a key on the console's input at most microseconds long.
// EFI_TIMEOUT when none came, ReadKeyStroke's status when one did,
// EFI_UNSUPPORTED without console input, else the failing service's
// status.
efi_status wait_for_key_with_timeout(uint64_t microseconds, efi_input_key* key);
