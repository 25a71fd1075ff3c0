// PCI option ROMs, the notebook vendor's quirks and the early PCI DMA
// shut-off. This image does not do them yet: it behaves as on firmware
// without PCI I/O handles and without the vendor's protocols, adding no
// setup_data entry and changing no device.
#pragma once

#include "boot_parameter_record.h"

// Copies every PCI option ROM into a setup_data entry of record.
void copy_pci_option_roms(boot_parameter_record* record);

// The notebook vendor's device properties as a setup_data entry.
void retrieve_apple_device_properties(boot_parameter_record* record);

// Reports an operating-system vendor and version on the listed models.
void apple_set_os();

// Disconnects PCI drivers and clears bus mastering on bridges, just
// before the final memory map ("efi=disable_early_pci_dma").
void disable_pci_busmastering();
