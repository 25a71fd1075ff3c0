// Where the image tools find what they fill in inside the set-up sectors.
#pragma once

#include <stdint.h>

// The first sector plus setup_sectors sectors of set-up come before the
// protected-mode image, which therefore starts at file offset 0x4000.
inline constexpr uint32_t setup_sectors = 31;
inline constexpr uint32_t setup_size = (setup_sectors + 1) * 512;

// The release and build banner that kernel_version points to (relative
// to file offset 0x200): a NUL-terminated text in a slot of this size, at
// this file offset (setup16.ld puts it there).
inline constexpr uint32_t setup_banner_slot_size = 0x178;
inline constexpr uint32_t setup_banner_slot_offset = 0x3e00;
