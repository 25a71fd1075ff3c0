// Compiled in 16-bit and 32-bit mode only to prove that the record headers
// and their layout checks hold there as well as in 64-bit code.
#include "boot_parameter_record.h"
#include "boot_protocol_header.h"
#include "build_constant_record.h"
#include "e820_entry.h"
#include "image_info_record.h"
#include "kaslr_off_options.h"
#include "record_preserve_table.h"
#include "setup_data.h"
