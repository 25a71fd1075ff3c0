// PCI option ROMs, the notebook vendor's quirks and the early PCI DMA
// shut-off: every PCI function's option ROM as a setup_data entry; on the
// vendor's firmware its device properties as another, and on listed
// models the operating system named through its set-OS protocol; and,
// when asked, PCI drivers disconnected and bridges' bus mastering cleared
// just before the final memory map.
#pragma once

#include <stdint.h>

#include "boot_parameter_record.h"
#include "efi_smbios.h"

// A setup_data entry of type setup_data_pci_rom: the header, the
// function's identity and location, then the ROM's bytes.
struct pci_rom_record {
  uint64_t next;
  uint32_t type;
  uint32_t len;  // rom_size + 0x30
  uint16_t vendor;
  uint16_t devid;
  uint32_t reserved;
  uint64_t rom_size;
  uint64_t segment;
  uint64_t bus;
  uint64_t device;
  uint64_t function;
  uint8_t rom[];
};
static_assert(offsetof(pci_rom_record, vendor) == 0x10);
static_assert(offsetof(pci_rom_record, rom_size) == 0x18);
static_assert(offsetof(pci_rom_record, function) == 0x38);
static_assert(sizeof(pci_rom_record) == 0x40);

// ROMs larger than this are not copied.
inline constexpr uint64_t pci_rom_size_limit = 16u << 20;

// The models on which the OS is named through the set-OS protocol.
inline constexpr unsigned set_os_model_count = 8;
inline constexpr unsigned set_os_model_slot = 15;
extern const char set_os_model_table[set_os_model_count][set_os_model_slot];

// How often the device properties may grow between the size query and
// the copy before the step gives up.
inline constexpr unsigned device_properties_attempts = 8;

// Copies every PCI option ROM into a setup_data entry of record, in the
// order of the firmware's handles.
void copy_pci_option_roms(boot_parameter_record* record);

// The notebook vendor's device properties as a setup_data entry.
void retrieve_apple_device_properties(boot_parameter_record* record);

// Names the operating system through the set-OS protocol on the listed
// models (the product name from SMBIOS).
void apple_set_os();

// The first structure of type from the firmware's SMBIOS protocol, or null.
const smbios_structure_header* smbios_record_by_type(uint8_t type);

// The string that the byte at string_number names among record's strings
// (0 and 1: the first), or null when the set ends before it (or there). With end
// (not null) every byte read lies before end, and a string that does not
// end before it is none.
const char* smbios_string_at(const smbios_structure_header* record, const uint8_t* string_number,
                             const uint8_t* end = nullptr);

// Disconnects PCI drivers and clears bus mastering on bridges, just
// before the final memory map ("efi=disable_early_pci_dma").
void disable_pci_busmastering();
