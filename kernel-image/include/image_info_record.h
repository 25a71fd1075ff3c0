// A record for boot loaders at _head + kernel_info_offset; nothing inside
// the image reads it.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct __attribute__((packed)) image_info_record {
  uint8_t header[4];        // "TToP"
  uint32_t size;            // bytes of this fixed part
  uint32_t size_total;      // bytes including any variable part
  uint32_t setup_type_max;  // highest setup_data type understood
};

inline constexpr uint32_t image_info_magic = 0x506f5454;  // "TToP" read as a little-endian u32

static_assert(offsetof(image_info_record, header) == 0);
static_assert(offsetof(image_info_record, size) == 4);
static_assert(offsetof(image_info_record, size_total) == 8);
static_assert(offsetof(image_info_record, setup_type_max) == 12);
static_assert(sizeof(image_info_record) == 16);
