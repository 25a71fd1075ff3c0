// The set-up header of the x86 boot protocol. It stands at file offset
// 0x1f1 of the image, and the loader's copy at the same offset inside the
// boot_parameter_record. Member offsets below are relative to 0x1f1; the
// static_asserts check them against the file offsets.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct __attribute__((packed)) boot_protocol_header {
  uint8_t setup_sects;             // 0x1f1
  uint16_t root_flags;             // 0x1f2
  uint32_t syssize;                // 0x1f4, protected-mode size in 16-byte units
  uint16_t ram_size;               // 0x1f8
  uint16_t vid_mode;               // 0x1fa
  uint16_t root_dev;               // 0x1fc
  uint16_t boot_flag;              // 0x1fe, 0xaa55
  uint16_t jump;                   // 0x200, short jump into the set-up code
  uint32_t header;                 // 0x202, "HdrS"
  uint16_t version;                // 0x206
  uint32_t realmode_swtch;         // 0x208
  uint16_t start_sys_seg;          // 0x20c
  uint16_t kernel_version;         // 0x20e, banner offset from file offset 0x200
  uint8_t type_of_loader;          // 0x210
  uint8_t loadflags;               // 0x211
  uint16_t setup_move_size;        // 0x212
  uint32_t code32_start;           // 0x214
  uint32_t ramdisk_image;          // 0x218
  uint32_t ramdisk_size;           // 0x21c
  uint32_t bootsect_kludge;        // 0x220
  uint16_t heap_end_ptr;           // 0x224
  uint8_t ext_loader_ver;          // 0x226
  uint8_t ext_loader_type;         // 0x227
  uint32_t cmd_line_ptr;           // 0x228
  uint32_t initrd_addr_max;        // 0x22c
  uint32_t kernel_alignment;       // 0x230
  uint8_t relocatable_kernel;      // 0x234
  uint8_t min_alignment;           // 0x235, log2 of the smallest alignment
  uint16_t xloadflags;             // 0x236
  uint32_t cmdline_size;           // 0x238
  uint32_t hardware_subarch;       // 0x23c
  uint64_t hardware_subarch_data;  // 0x240
  uint32_t payload_offset;         // 0x248, from the start of the protected-mode image
  uint32_t payload_length;         // 0x24c
  uint64_t setup_data;             // 0x250, head of the setup_data chain
  uint64_t pref_address;           // 0x258
  uint32_t init_size;              // 0x260
  uint32_t handover_offset;        // 0x264
  uint32_t kernel_info_offset;     // 0x268, image_info_record from the image start
};

// Where the header stands in the image file and in the record.
inline constexpr uint32_t boot_protocol_header_offset = 0x1f1;
inline constexpr uint32_t boot_protocol_header_magic = 0x53726448;  // "HdrS"
inline constexpr uint16_t boot_protocol_version = 0x020f;           // 2.15
inline constexpr uint16_t boot_sector_flag = 0xaa55;

// loadflags bits.
enum : uint8_t {
  loadflags_loaded_high = 0x01,
  loadflags_randomized = 0x02,
  loadflags_can_use_heap = 0x80,
};

// xloadflags bits (the image also sets bits 5 and 6, value 0x7b in all).
enum : uint16_t {
  xloadflags_kernel_64 = 0x01,
  xloadflags_can_be_loaded_above_4g = 0x02,
  xloadflags_efi_handover_32 = 0x04,
  xloadflags_efi_handover_64 = 0x08,
  xloadflags_efi_kexec = 0x10,
  xloadflags_memory_encryption = 0x80,
};

#define BOOT_HEADER_AT(field, file_offset) \
  static_assert(offsetof(boot_protocol_header, field) + boot_protocol_header_offset == (file_offset))
BOOT_HEADER_AT(setup_sects, 0x1f1);
BOOT_HEADER_AT(root_flags, 0x1f2);
BOOT_HEADER_AT(syssize, 0x1f4);
BOOT_HEADER_AT(ram_size, 0x1f8);
BOOT_HEADER_AT(vid_mode, 0x1fa);
BOOT_HEADER_AT(root_dev, 0x1fc);
BOOT_HEADER_AT(boot_flag, 0x1fe);
BOOT_HEADER_AT(jump, 0x200);
BOOT_HEADER_AT(header, 0x202);
BOOT_HEADER_AT(version, 0x206);
BOOT_HEADER_AT(realmode_swtch, 0x208);
BOOT_HEADER_AT(start_sys_seg, 0x20c);
BOOT_HEADER_AT(kernel_version, 0x20e);
BOOT_HEADER_AT(type_of_loader, 0x210);
BOOT_HEADER_AT(loadflags, 0x211);
BOOT_HEADER_AT(setup_move_size, 0x212);
BOOT_HEADER_AT(code32_start, 0x214);
BOOT_HEADER_AT(ramdisk_image, 0x218);
BOOT_HEADER_AT(ramdisk_size, 0x21c);
BOOT_HEADER_AT(bootsect_kludge, 0x220);
BOOT_HEADER_AT(heap_end_ptr, 0x224);
BOOT_HEADER_AT(ext_loader_ver, 0x226);
BOOT_HEADER_AT(ext_loader_type, 0x227);
BOOT_HEADER_AT(cmd_line_ptr, 0x228);
BOOT_HEADER_AT(initrd_addr_max, 0x22c);
BOOT_HEADER_AT(kernel_alignment, 0x230);
BOOT_HEADER_AT(relocatable_kernel, 0x234);
BOOT_HEADER_AT(min_alignment, 0x235);
BOOT_HEADER_AT(xloadflags, 0x236);
BOOT_HEADER_AT(cmdline_size, 0x238);
BOOT_HEADER_AT(hardware_subarch, 0x23c);
BOOT_HEADER_AT(hardware_subarch_data, 0x240);
BOOT_HEADER_AT(payload_offset, 0x248);
BOOT_HEADER_AT(payload_length, 0x24c);
BOOT_HEADER_AT(setup_data, 0x250);
BOOT_HEADER_AT(pref_address, 0x258);
BOOT_HEADER_AT(init_size, 0x260);
BOOT_HEADER_AT(handover_offset, 0x264);
BOOT_HEADER_AT(kernel_info_offset, 0x268);
#undef BOOT_HEADER_AT
static_assert(sizeof(boot_protocol_header) == 0x7b);
