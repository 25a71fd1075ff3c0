// Loading the initial RAM disk: from a boot loader that serves it with
// the load-file-2 protocol on the initrd media device path, else from the
// files that "initrd=" options in the image's load options name, read
// from the image's own volume (or from the volume a device-path text
// names) and concatenated. The data is measured into PCR 9 and published
// as a configuration table.
#pragma once

#include <stdint.h>

#include "efi_protocols.h"

// The initial RAM disk's configuration table for the kernel proper; the
// same GUID names the vendor-media node on which a boot loader serves it.
struct initrd_table {
  uint64_t base;
  uint64_t size;
};

inline constexpr efi_guid initrd_media_guid = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

// The piece each Read asks for, unless "efi=nochunk".
inline constexpr uint64_t initrd_read_piece = 0x100000;
// File names, in UTF-16 units with the NUL.
inline constexpr unsigned initrd_file_name_units = 256;

// loaded_image: the image's protocol, null on the hand-over road (no
// "initrd=" files there). *table_out is null when there is no initial RAM
// disk, which is no failure. Every failure has printed its message and
// given back what it took.
efi_status fetch_initial_ramdisk(efi_loaded_image_protocol* loaded_image, uint64_t preferred_highest,
                                 uint64_t hard_highest, initrd_table** table_out);

// Reads and concatenates every file the option (UTF-16, option_bytes
// long, e.g. u"initrd=") names in the load options into one page area
// below preferred_highest when it can, below hard_highest otherwise.
// EFI_NOT_READY when no file was named (or all were empty).
efi_status load_files_from_cmdline_option(const efi_loaded_image_protocol* loaded_image, const char16* option,
                                          uint32_t option_bytes, uint64_t preferred_highest, uint64_t hard_highest,
                                          uint64_t* load_address, uint64_t* load_size);
