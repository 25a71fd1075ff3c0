// Loading the initial RAM disk. This image does not load one yet: it
// answers as firmware without a load-file-2 device and without "initrd="
// files does, success without a table, and the boot goes on.
#pragma once

#include <stdint.h>

#include "efi_protocols.h"

// The initial RAM disk's configuration table for the kernel proper.
struct initrd_table {
  uint64_t base;
  uint64_t size;
};

// loaded_image: the image's protocol, null on the hand-over road.
// *table_out is null when there is no initial RAM disk.
efi_status fetch_initial_ramdisk(efi_loaded_image_protocol* loaded_image, uint64_t preferred_highest,
                                 uint64_t hard_highest, initrd_table** table_out);
