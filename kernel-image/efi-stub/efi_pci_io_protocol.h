// The firmware's PCI I/O protocol (UEFI 14.4): one per PCI function, with
// its configuration space, its location and the option ROM the firmware
// found for it.
#pragma once

#include "efi_protocols.h"

inline constexpr efi_guid efi_pci_io_protocol_guid = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

enum efi_pci_io_width : uint32_t {
  efi_pci_io_width_uint8 = 0,
  efi_pci_io_width_uint16 = 1,
  efi_pci_io_width_uint32 = 2,
  efi_pci_io_width_uint64 = 3,
};

struct efi_pci_io_protocol;

// Reads or writes count items of width at offset of the function's
// configuration space.
struct efi_pci_io_config_access {
  efi_status(efi_api* read)(efi_pci_io_protocol* self, efi_pci_io_width width, uint32_t offset, uint64_t count,
                            void* buffer);
  efi_status(efi_api* write)(efi_pci_io_protocol* self, efi_pci_io_width width, uint32_t offset, uint64_t count,
                             void* buffer);
};

struct efi_pci_io_protocol {
  void* poll_mem;
  void* poll_io;
  void* mem[2];  // read, write
  void* io[2];   // read, write
  efi_pci_io_config_access pci;
  void* copy_mem;
  void* map;
  void* unmap;
  void* allocate_buffer;
  void* free_buffer;
  void* flush;
  efi_status(efi_api* get_location)(efi_pci_io_protocol* self, uint64_t* segment, uint64_t* bus, uint64_t* device,
                                    uint64_t* function);
  void* attributes;
  void* get_bar_attributes;
  void* set_bar_attributes;
  uint64_t rom_size;
  void* rom_image;
};
static_assert(offsetof(efi_pci_io_protocol, pci) == 48);
static_assert(offsetof(efi_pci_io_protocol, get_location) == 112);
static_assert(offsetof(efi_pci_io_protocol, rom_size) == 144);
static_assert(offsetof(efi_pci_io_protocol, rom_image) == 152);
static_assert(sizeof(efi_pci_io_protocol) == 160);

// Configuration-space offsets and values (PCI Local Bus 3.0, 6.1).
inline constexpr uint32_t pci_vendor_id_offset = 0x00;
inline constexpr uint32_t pci_device_id_offset = 0x02;
inline constexpr uint32_t pci_command_offset = 0x04;
inline constexpr uint32_t pci_class_code_offset = 0x0a;  // sub-class, then base class
inline constexpr uint16_t pci_command_bus_master = 0x4;
inline constexpr uint16_t pci_class_vga_display = 0x0300;
inline constexpr uint16_t pci_class_pci_bridge = 0x0604;
