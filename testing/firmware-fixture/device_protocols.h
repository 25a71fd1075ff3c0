// The device protocols the fixture lists and fakes, from the UEFI
// standard (graphics output 12.9, EDID 12.9.2, PCI I/O 14.4), the PI
// standard (SMBIOS, volume 5) and one notebook vendor's firmware (device
// properties, set-OS); only the members the fixture touches are typed.
#pragma once

#include "fixture.h"

#pragma GCC visibility push(hidden)

namespace fixture {

constexpr uefi::Guid graphics_output_protocol = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
constexpr uefi::Guid console_out_device = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr uefi::Guid edid_active_protocol = {
    0xbd8c1056, 0x9f36, 0x44ec, {0x92, 0xa8, 0xa6, 0x33, 0x7f, 0x81, 0x79, 0x86}};
constexpr uefi::Guid edid_discovered_protocol = {
    0x1c0c34f6, 0xd380, 0x41fa, {0xa0, 0x49, 0x8a, 0xd0, 0x6c, 0x1a, 0x66, 0xaa}};
constexpr uefi::Guid pci_io_protocol = {0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
constexpr uefi::Guid smbios_protocol = {0x03583ff6, 0xcb36, 0x4940, {0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7}};
constexpr uefi::Guid apple_properties_protocol = {
    0x91bd12fe, 0xf6c3, 0x44fb, {0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0}};
constexpr uefi::Guid apple_set_os_protocol = {
    0xc5c5da95, 0x7d5c, 0x45e6, {0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77}};

struct GopModeInformation {
  uint32_t version;
  uint32_t width;
  uint32_t height;
  uint32_t pixel_format;  // 0 rgb, 1 bgr, 2 bit mask, 3 blt only
  uint32_t masks[4];
  uint32_t pixels_per_scan_line;
};

struct GopMode {
  uint32_t max_mode;
  uint32_t mode;
  GopModeInformation* info;
  uint64_t size_of_info;
  uint64_t frame_buffer_base;
  uint64_t frame_buffer_size;
};

struct GraphicsOutput {
  uefi::Status(UEFIAPI* query_mode)(GraphicsOutput* self, uint32_t mode, uint64_t* size, GopModeInformation** info);
  void* set_mode;
  void* blt;
  GopMode* mode;
};

struct Edid {
  uint32_t size;
  uint8_t* edid;
};

struct PciIo {
  void* poll_mem;
  void* poll_io;
  void* mem[2];
  void* io[2];
  uefi::Status(UEFIAPI* config_read)(PciIo* self, uint32_t width, uint32_t offset, uint64_t count, void* buffer);
  uefi::Status(UEFIAPI* config_write)(PciIo* self, uint32_t width, uint32_t offset, uint64_t count, void* buffer);
  void* copy_mem;
  void* map;
  void* unmap;
  void* allocate_buffer;
  void* free_buffer;
  void* flush;
  uefi::Status(UEFIAPI* get_location)(PciIo* self, uint64_t* segment, uint64_t* bus, uint64_t* device,
                                      uint64_t* function);
  void* attributes;
  void* get_bar_attributes;
  void* set_bar_attributes;
  uint64_t rom_size;
  void* rom_image;
};
static_assert(sizeof(PciIo) == 160);

// "S:B:D.F" of the handle's PCI function into the report; false when the
// handle has no PCI I/O.
bool report_pci_location(uefi::Handle handle);

}  // namespace fixture

#pragma GCC visibility pop
