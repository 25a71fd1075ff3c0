// The 4 KiB record that carries everything from the loader (or the UEFI
// stub) into the decompressor and on to the kernel proper: the zero page of
// the x86 boot protocol. Only the fields this system reads or writes are
// named; the rest is kept as opaque bytes at its place.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot_protocol_header.h"
#include "e820_entry.h"

// Screen description, the first 64 bytes of the record.
struct __attribute__((packed)) screen_info_record {
  uint8_t orig_x;              // 0x00 text cursor column
  uint8_t orig_y;              // 0x01 text cursor row
  uint16_t ext_mem_k;          // 0x02 extended memory in KiB
  uint16_t orig_video_page;    // 0x04
  uint8_t orig_video_mode;     // 0x06 7 = monochrome adapter
  uint8_t orig_video_cols;     // 0x07
  uint8_t flags;               // 0x08 bit 0 = no cursor
  uint8_t unused_09;           // 0x09
  uint16_t orig_video_ega_bx;  // 0x0a
  uint16_t unused_0c;          // 0x0c
  uint8_t orig_video_lines;    // 0x0e
  uint8_t orig_video_isVGA;    // 0x0f 1 VGA, 0x23 VESA frame buffer, 0x70 EFI frame buffer
  uint16_t orig_video_points;  // 0x10
  uint16_t lfb_width;          // 0x12
  uint16_t lfb_height;         // 0x14
  uint16_t lfb_depth;          // 0x16
  uint32_t lfb_base;           // 0x18 low half
  uint32_t lfb_size;           // 0x1c 64 KiB units (VESA), bytes (EFI frame buffer)
  uint32_t unused_20;          // 0x20
  uint16_t lfb_linelength;     // 0x24
  uint8_t red_size;            // 0x26
  uint8_t red_pos;             // 0x27
  uint8_t green_size;          // 0x28
  uint8_t green_pos;           // 0x29
  uint8_t blue_size;           // 0x2a
  uint8_t blue_pos;            // 0x2b
  uint8_t rsvd_size;           // 0x2c
  uint8_t rsvd_pos;            // 0x2d
  uint16_t vesapm_seg;         // 0x2e
  uint16_t vesapm_off;         // 0x30
  uint16_t pages;              // 0x32
  uint16_t vesa_attributes;    // 0x34
  uint32_t capabilities;       // 0x36
  uint32_t ext_lfb_base;       // 0x3a high half
  uint8_t unused_3e[2];        // 0x3e
};

inline constexpr uint8_t video_mode_monochrome = 7;
// orig_video_isVGA of a linear framebuffer the UEFI stub describes.
inline constexpr uint8_t video_type_efi_framebuffer = 0x70;
// capabilities: bit 0 always set by the UEFI stub, bit 1 when the
// framebuffer's base lies at or above 4 GiB (ext_lfb_base is valid).
inline constexpr uint32_t video_capability_skip_quirks = 1u << 0;
inline constexpr uint32_t video_capability_64bit_base = 1u << 1;
// edid_info: the first 128 bytes of the display's EDID.
inline constexpr uint32_t edid_info_size = 0x80;

// EFI fields filled by the stub (or a loader running under UEFI).
struct __attribute__((packed)) efi_info_record {
  uint32_t efi_loader_signature;  // "EL64" or "EL32"
  uint32_t efi_systab;
  uint32_t efi_memdesc_size;
  uint32_t efi_memdesc_version;
  uint32_t efi_memmap;
  uint32_t efi_memmap_size;
  uint32_t efi_systab_hi;
  uint32_t efi_memmap_hi;
};

inline constexpr uint32_t efi_loader_signature_64 = 0x34364c45;  // "EL64"
inline constexpr uint32_t efi_loader_signature_32 = 0x32334c45;  // "EL32"

// One enhanced-disk-drive record as the 16-bit set-up stores it.
struct __attribute__((packed)) edd_record {
  uint8_t device;
  uint8_t version;
  uint16_t interface_support;
  uint16_t legacy_max_cylinder;
  uint8_t legacy_max_head;
  uint8_t legacy_sectors_per_track;
  uint8_t drive_parameters[74];  // as returned by the BIOS
};

inline constexpr unsigned boot_record_e820_capacity = 128;
inline constexpr unsigned boot_record_edd_capacity = 6;
inline constexpr unsigned boot_record_mbr_signature_capacity = 16;

struct __attribute__((packed)) boot_parameter_record {
  screen_info_record screen_info;                                   // 0x000
  uint8_t apm_bios_info[0x14];                                      // 0x040
  uint8_t unused_054[4];                                            // 0x054
  uint64_t tboot_addr;                                              // 0x058
  uint8_t ist_info[0x10];                                           // 0x060
  uint64_t acpi_rsdp_addr;                                          // 0x070
  uint8_t unused_078[8];                                            // 0x078
  uint8_t hd0_info[0x10];                                           // 0x080
  uint8_t hd1_info[0x10];                                           // 0x090
  uint8_t sys_desc_table[0x10];                                     // 0x0a0
  uint8_t olpc_ofw_header[0x10];                                    // 0x0b0
  uint32_t ext_ramdisk_image;                                       // 0x0c0
  uint32_t ext_ramdisk_size;                                        // 0x0c4
  uint32_t ext_cmd_line_ptr;                                        // 0x0c8
  uint8_t unused_0cc[0x13c - 0xcc];                                 // 0x0cc
  uint32_t cc_blob_address;                                         // 0x13c
  uint8_t edid_info[0x80];                                          // 0x140
  efi_info_record efi_info;                                         // 0x1c0
  uint32_t alt_mem_k;                                               // 0x1e0
  uint32_t scratch;                                                 // 0x1e4
  uint8_t e820_entries;                                             // 0x1e8
  uint8_t eddbuf_entries;                                           // 0x1e9
  uint8_t edd_mbr_sig_buf_entries;                                  // 0x1ea
  uint8_t kbd_status;                                               // 0x1eb
  uint8_t secure_boot;                                              // 0x1ec
  uint8_t unused_1ed[2];                                            // 0x1ed
  uint8_t sentinel;                                                 // 0x1ef
  uint8_t unused_1f0;                                               // 0x1f0
  boot_protocol_header hdr;                                         // 0x1f1
  uint8_t unused_26c[0x290 - 0x26c];                                // 0x26c
  uint32_t edd_mbr_sig_buffer[boot_record_mbr_signature_capacity];  // 0x290
  e820_entry e820_table[boot_record_e820_capacity];                 // 0x2d0
  uint8_t unused_cd0[0xd00 - 0xcd0];                                // 0xcd0
  edd_record eddbuf[boot_record_edd_capacity];                      // 0xd00
  uint8_t unused_eec[0x1000 - 0xeec];                               // 0xeec
};

inline constexpr uint32_t boot_parameter_record_size = 4096;

// The 64-bit values the record keeps as two 32-bit halves: the low half in
// the field of the older protocol, the high half in a field added later.
// Read and write them through these, never half by half.

// Linear frame buffer base: lfb_base | ext_lfb_base << 32.
constexpr uint64_t frame_buffer_address(const screen_info_record& screen) {
  return screen.lfb_base | uint64_t{screen.ext_lfb_base} << 32;
}
constexpr void set_frame_buffer_address(screen_info_record& screen, uint64_t address) {
  screen.lfb_base = static_cast<uint32_t>(address);
  screen.ext_lfb_base = static_cast<uint32_t>(address >> 32);
}

// EFI system table: efi_systab | efi_systab_hi << 32.
constexpr uint64_t efi_system_table_address(const efi_info_record& info) {
  return info.efi_systab | uint64_t{info.efi_systab_hi} << 32;
}
constexpr void set_efi_system_table_address(efi_info_record& info, uint64_t address) {
  info.efi_systab = static_cast<uint32_t>(address);
  info.efi_systab_hi = static_cast<uint32_t>(address >> 32);
}

// EFI memory map (its descriptors): efi_memmap | efi_memmap_hi << 32.
constexpr uint64_t efi_memory_map_address(const efi_info_record& info) {
  return info.efi_memmap | uint64_t{info.efi_memmap_hi} << 32;
}
constexpr void set_efi_memory_map_address(efi_info_record& info, uint64_t address) {
  info.efi_memmap = static_cast<uint32_t>(address);
  info.efi_memmap_hi = static_cast<uint32_t>(address >> 32);
}

// Command line: hdr.cmd_line_ptr | ext_cmd_line_ptr << 32.
constexpr uint64_t command_line_address(const boot_parameter_record& record) {
  return record.hdr.cmd_line_ptr | uint64_t{record.ext_cmd_line_ptr} << 32;
}
constexpr void set_command_line_address(boot_parameter_record& record, uint64_t address) {
  record.hdr.cmd_line_ptr = static_cast<uint32_t>(address);
  record.ext_cmd_line_ptr = static_cast<uint32_t>(address >> 32);
}

// Initial RAM disk: hdr.ramdisk_image | ext_ramdisk_image << 32 and
// hdr.ramdisk_size | ext_ramdisk_size << 32.
constexpr uint64_t initial_ramdisk_address(const boot_parameter_record& record) {
  return record.hdr.ramdisk_image | uint64_t{record.ext_ramdisk_image} << 32;
}
constexpr void set_initial_ramdisk_address(boot_parameter_record& record, uint64_t address) {
  record.hdr.ramdisk_image = static_cast<uint32_t>(address);
  record.ext_ramdisk_image = static_cast<uint32_t>(address >> 32);
}
constexpr uint64_t initial_ramdisk_size(const boot_parameter_record& record) {
  return record.hdr.ramdisk_size | uint64_t{record.ext_ramdisk_size} << 32;
}
constexpr void set_initial_ramdisk_size(boot_parameter_record& record, uint64_t size) {
  record.hdr.ramdisk_size = static_cast<uint32_t>(size);
  record.ext_ramdisk_size = static_cast<uint32_t>(size >> 32);
}

#define SCREEN_INFO_AT(field, offset) static_assert(offsetof(screen_info_record, field) == (offset))
SCREEN_INFO_AT(orig_x, 0x00);
SCREEN_INFO_AT(orig_y, 0x01);
SCREEN_INFO_AT(ext_mem_k, 0x02);
SCREEN_INFO_AT(orig_video_page, 0x04);
SCREEN_INFO_AT(orig_video_mode, 0x06);
SCREEN_INFO_AT(orig_video_cols, 0x07);
SCREEN_INFO_AT(flags, 0x08);
SCREEN_INFO_AT(orig_video_ega_bx, 0x0a);
SCREEN_INFO_AT(orig_video_lines, 0x0e);
SCREEN_INFO_AT(orig_video_isVGA, 0x0f);
SCREEN_INFO_AT(orig_video_points, 0x10);
SCREEN_INFO_AT(lfb_width, 0x12);
SCREEN_INFO_AT(lfb_height, 0x14);
SCREEN_INFO_AT(lfb_depth, 0x16);
SCREEN_INFO_AT(lfb_base, 0x18);
SCREEN_INFO_AT(lfb_size, 0x1c);
SCREEN_INFO_AT(lfb_linelength, 0x24);
SCREEN_INFO_AT(red_size, 0x26);
SCREEN_INFO_AT(red_pos, 0x27);
SCREEN_INFO_AT(green_size, 0x28);
SCREEN_INFO_AT(green_pos, 0x29);
SCREEN_INFO_AT(blue_size, 0x2a);
SCREEN_INFO_AT(blue_pos, 0x2b);
SCREEN_INFO_AT(rsvd_size, 0x2c);
SCREEN_INFO_AT(rsvd_pos, 0x2d);
SCREEN_INFO_AT(vesapm_seg, 0x2e);
SCREEN_INFO_AT(vesapm_off, 0x30);
SCREEN_INFO_AT(pages, 0x32);
SCREEN_INFO_AT(vesa_attributes, 0x34);
SCREEN_INFO_AT(capabilities, 0x36);
SCREEN_INFO_AT(ext_lfb_base, 0x3a);
#undef SCREEN_INFO_AT
static_assert(sizeof(screen_info_record) == 64);

static_assert(offsetof(efi_info_record, efi_loader_signature) == 0x00);
static_assert(offsetof(efi_info_record, efi_systab) == 0x04);
static_assert(offsetof(efi_info_record, efi_memdesc_size) == 0x08);
static_assert(offsetof(efi_info_record, efi_memdesc_version) == 0x0c);
static_assert(offsetof(efi_info_record, efi_memmap) == 0x10);
static_assert(offsetof(efi_info_record, efi_memmap_size) == 0x14);
static_assert(offsetof(efi_info_record, efi_systab_hi) == 0x18);
static_assert(offsetof(efi_info_record, efi_memmap_hi) == 0x1c);
static_assert(sizeof(efi_info_record) == 0x20);

static_assert(offsetof(edd_record, drive_parameters) == 8);
static_assert(sizeof(edd_record) == 82);

#define BOOT_RECORD_AT(field, offset) static_assert(offsetof(boot_parameter_record, field) == (offset))
BOOT_RECORD_AT(screen_info, 0x000);
BOOT_RECORD_AT(apm_bios_info, 0x040);
BOOT_RECORD_AT(tboot_addr, 0x058);
BOOT_RECORD_AT(ist_info, 0x060);
BOOT_RECORD_AT(acpi_rsdp_addr, 0x070);
BOOT_RECORD_AT(hd0_info, 0x080);
BOOT_RECORD_AT(hd1_info, 0x090);
BOOT_RECORD_AT(sys_desc_table, 0x0a0);
BOOT_RECORD_AT(olpc_ofw_header, 0x0b0);
BOOT_RECORD_AT(ext_ramdisk_image, 0x0c0);
BOOT_RECORD_AT(ext_ramdisk_size, 0x0c4);
BOOT_RECORD_AT(ext_cmd_line_ptr, 0x0c8);
BOOT_RECORD_AT(cc_blob_address, 0x13c);
BOOT_RECORD_AT(edid_info, 0x140);
BOOT_RECORD_AT(efi_info, 0x1c0);
BOOT_RECORD_AT(alt_mem_k, 0x1e0);
BOOT_RECORD_AT(scratch, 0x1e4);
BOOT_RECORD_AT(e820_entries, 0x1e8);
BOOT_RECORD_AT(eddbuf_entries, 0x1e9);
BOOT_RECORD_AT(edd_mbr_sig_buf_entries, 0x1ea);
BOOT_RECORD_AT(kbd_status, 0x1eb);
BOOT_RECORD_AT(secure_boot, 0x1ec);
BOOT_RECORD_AT(sentinel, 0x1ef);
BOOT_RECORD_AT(hdr, boot_protocol_header_offset);
BOOT_RECORD_AT(edd_mbr_sig_buffer, 0x290);
BOOT_RECORD_AT(e820_table, 0x2d0);
BOOT_RECORD_AT(eddbuf, 0xd00);
#undef BOOT_RECORD_AT
static_assert(sizeof(boot_parameter_record::edid_info) == 0x80);
static_assert(sizeof(boot_parameter_record::edd_mbr_sig_buffer) == 0x40);
static_assert(sizeof(boot_parameter_record::e820_table) == 0xa00);
static_assert(sizeof(boot_parameter_record::eddbuf) == 0x1ec);
static_assert(sizeof(boot_parameter_record) == boot_parameter_record_size);
