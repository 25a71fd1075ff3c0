#include "pci_option_roms_and_quirks.h"

void copy_pci_option_roms(boot_parameter_record*) {}

void retrieve_apple_device_properties(boot_parameter_record*) {}

void apple_set_os() {}

void disable_pci_busmastering() {}
