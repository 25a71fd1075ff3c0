// How the kernel proper is linked: at physical 16 MiB, and at virtual
// 0xffffffff81000000, so that the low 32 bits of a kernel virtual address,
// sign-extended, plus 0x7f000000 give its offset from the kernel's start.
#pragma once

#include <stdint.h>

inline constexpr uint64_t kernel_link_physical = 0x1000000;
inline constexpr uint64_t kernel_virtual_to_offset = 0x7f000000;
inline constexpr uint64_t kernel_segment_alignment = 0x200000;
