// Compiled only for its checks: the numbers the entries use by hand agree
// with the records and layout of the C++ side.
#include <stddef.h>

#include "boot_parameter_record.h"
#include "entry_constants.h"
#include "identity_map.h"
#include "image_layout.h"

static_assert(offsetof(boot_parameter_record, scratch) == RECORD_SCRATCH);
static_assert(offsetof(boot_parameter_record, hdr) + offsetof(boot_protocol_header, kernel_alignment) ==
              HDR_KERNEL_ALIGNMENT);
static_assert(offsetof(boot_parameter_record, hdr) + offsetof(boot_protocol_header, init_size) == HDR_INIT_SIZE);
static_assert(ENTRY32_TABLE_PAGES == entry32_page_table_pages);
static_assert(LEAF_FLAGS == (pte_present | pte_writable | pte_large | pte_global));
static_assert(TABLE_FLAGS == (pte_present | pte_writable | pte_user));
