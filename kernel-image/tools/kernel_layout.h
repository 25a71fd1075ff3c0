// What the image needs to know about a kernel proper's memory layout,
// derived from its program headers alone (no symbol names), and the
// checks that the kernel can be placed by the decompressor at all.
#pragma once

#include <cstdint>
#include <vector>

#include "elf64_file.h"

namespace kimage {

struct LoadSegment {
  unsigned index;        // position in the program header table
  uint64_t file_offset;  // p_offset
  uint64_t offset;       // p_paddr - 16 MiB: where placement moves it
  uint64_t file_size;
  uint64_t memory_size;
  uint32_t flags;  // PF_R / PF_W / PF_X
};

struct KernelLayout {
  std::vector<LoadSegment> segments;  // the PT_LOAD segments, in table order
  // Bytes of the file the decompressor needs: the header tables and every
  // segment's file contents (the largest p_offset + p_filesz).
  uint64_t image_extent = 0;
  uint64_t entry_offset = 0;      // e_entry - 16 MiB
  uint64_t memory_footprint = 0;  // end of the last segment in memory, page aligned
  // Offsets [0, relocation_span) may hold relocated fields: everything
  // before the kernel's zero-initialised memory.
  uint64_t relocation_span = 0;
  uint64_t protect_head_size = 0;    // [0, end of the first executable segment)
  uint64_t protect_tail_offset = 0;  // the second executable segment, if any
  uint64_t protect_tail_size = 0;
};

// Checks the conventions and computes the layout; throws KernelRejected
// with the reason when the kernel breaks them.
KernelLayout analyse_kernel_layout(const Elf64File& elf);

// The rule by which the layout is derived, for kimage --help.
extern const char kernel_layout_rules[];

}  // namespace kimage
