#include "paging_levels.h"

efi_status efi_setup_5level_paging() { return efi_success; }

void switch_paging_levels() {}
