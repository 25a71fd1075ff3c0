#include "initial_ramdisk.h"

efi_status fetch_initial_ramdisk(efi_loaded_image_protocol*, uint64_t, uint64_t, initrd_table** table_out) {
  *table_out = nullptr;
  return efi_success;
}
