// The graphics output step. This image does not drive the firmware's
// graphics output yet: it answers as firmware without a usable graphics
// device does (EFI_NOT_FOUND, screen_info left zeroed), and the "video="
// request is accepted and not acted on.
#pragma once

#include "boot_parameter_record.h"
#include "efi_types.h"

// The text after "efifb:" of a "video=" option; never fails.
void parse_efifb_options(const char* options);

// Describes the chosen framebuffer in screen_info and the display's EDID
// in edid_info (128 bytes); both are zeroed by the caller beforehand.
efi_status configure_graphics_output(screen_info_record* screen_info, uint8_t* edid_info);
