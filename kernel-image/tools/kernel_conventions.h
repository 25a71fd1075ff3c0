// The link-time conventions every kernel proper carried by the image
// follows. The decompressor relies on them when it places and relocates
// the kernel; the tools check them before they build a payload.
#pragma once

#include <cstdint>

namespace kimage {

// The kernel proper is linked to run at physical 16 MiB...
inline constexpr uint64_t link_physical_base = 0x1000000;
// ...and at this virtual address, so virtual = physical + kernel_map_offset.
inline constexpr uint64_t link_virtual_base = 0xffffffff81000000;
inline constexpr uint64_t kernel_map_offset = link_virtual_base - link_physical_base;

// Loadable segments and placement work in 2 MiB units.
inline constexpr uint64_t placement_alignment = 0x200000;

// Page size used for the memory footprint.
inline constexpr uint64_t page_size = 0x1000;

}  // namespace kimage
