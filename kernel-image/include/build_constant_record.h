// Sizes fixed when the image is built, read by the decompressor and the
// UEFI stub. The image tools generate the one instance.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct __attribute__((packed)) build_constant_record {
  uint64_t memory_footprint;  // memory the kernel proper needs from its load address
  uint64_t protect_tail_size;
  uint64_t protect_tail_offset;
  uint64_t protect_head_size;
  uint32_t compressed_length;     // = payload_length of the set-up header
  uint32_t decompressed_length;   // ELF image plus relocation table
  uint32_t serial_port_bases[2];  // first and second PC serial port
};

// The image's own record (defined by the generated build constants).
extern const build_constant_record build_constants;

static_assert(offsetof(build_constant_record, memory_footprint) == 0);
static_assert(offsetof(build_constant_record, protect_tail_size) == 8);
static_assert(offsetof(build_constant_record, protect_tail_offset) == 16);
static_assert(offsetof(build_constant_record, protect_head_size) == 24);
static_assert(offsetof(build_constant_record, compressed_length) == 32);
static_assert(offsetof(build_constant_record, decompressed_length) == 36);
static_assert(offsetof(build_constant_record, serial_port_bases) == 40);
static_assert(sizeof(build_constant_record) == 48);
