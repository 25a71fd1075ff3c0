// The image's load options (UTF-16, from the boot manager) turned into the
// kernel's UTF-8 command line.
#pragma once

#include <stdint.h>

#include "efi_protocols.h"

// The command line (NUL-terminated UTF-8 in loader-data pool, at most 2047
// bytes cut at a blank outside double quotes), or null when the pool
// cannot give it. Options that are absent (a null address, whatever the
// size) give an empty line. Nothing at or beyond LoadOptionsSize bytes is
// read.
char* convert_load_options_to_cmdline(const efi_loaded_image_protocol* loaded_image);

// When options/size hold a whole EFI_LOAD_OPTION (firmware that passes the
// boot option instead of its data), replaces them by its OptionalData and
// warns (each warning once per run); otherwise leaves both unchanged.
void skip_load_option_descriptor(const void** options, uint32_t* size);

// Whether the two descriptor warnings were printed already in this run.
extern bool load_option_descriptor_warned;
