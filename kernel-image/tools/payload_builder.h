// The payload carried by the image: the kernel proper's ELF image (the
// file cut after the last byte the decompressor needs, section headers
// dropped) followed by its relocation table, compressed as one gzip
// member; and the build constants that describe it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "elf64_file.h"
#include "kernel_layout.h"
#include "relocation_table.h"

namespace kimage {

struct PayloadPlan {
  KernelLayout layout;
  RelocationLists relocations;
  std::vector<uint8_t> inflated;  // ELF image then relocation table
  uint64_t elf_length = 0;        // = layout.image_extent
  uint64_t table_length = 0;
  // max(decompressed length, memory footprint) rounded up to 2 MiB: the
  // output buffer the decompressor needs.
  uint64_t output_size = 0;
};

// Checks the kernel and lays out the inflated payload. Throws
// KernelRejected when the kernel breaks the conventions.
PayloadPlan plan_payload(const Elf64File& elf);

struct Payload {
  PayloadPlan plan;
  std::vector<uint8_t> member;  // the gzip member
};

Payload build_payload(const Elf64File& elf);

}  // namespace kimage
