#include "graphics_output.h"

void parse_efifb_options(const char*) {}

efi_status configure_graphics_output(screen_info_record*, uint8_t*) { return efi_not_found; }
