// The relocation table carried behind the kernel's ELF image in the
// payload: which fields the decompressor adjusts when the kernel runs at
// another virtual address than it was linked for.
//
// Layout, 32-bit little-endian words in increasing address order:
//   0, the 64-bit list, 0, the 32-bit list
// Each entry is the low 32 bits of the field's link-time virtual address.
// The decompressor walks it backwards from the last word, so no count is
// stored.
#pragma once

#include <cstdint>
#include <vector>

#include "elf64_file.h"
#include "kernel_layout.h"

namespace kimage {

struct RelocationLists {
  std::vector<uint32_t> fields64;  // R_X86_64_64, sorted
  std::vector<uint32_t> fields32;  // R_X86_64_32 and R_X86_64_32S, sorted
  uint64_t skipped_pc_relative = 0;
  uint64_t skipped_absolute = 0;  // against absolute or undefined symbols
};

// Reads the relocation sections kept by --emit-relocs (those that apply to
// allocated sections). Throws KernelRejected for a relocation kind the
// decompressor cannot apply, for a field outside [0, relocation_span) of
// the image, and for two relocations that touch the same bytes.
RelocationLists extract_relocations(const Elf64File& elf, const KernelLayout& layout);

// The table's bytes.
std::vector<uint8_t> encode_relocation_table(const RelocationLists& lists);

}  // namespace kimage
