// kimage check: does an image file hold together? Reads the file: the
// set-up header, the entries at _head and _head + 0x200, the payload
// (inflated and taken apart: ELF image, relocation table), the records
// block, the image_info_record, and the in-place decompression proof for
// the header's init_size. A file that passes all of that is rebuilt from
// the kit around its own payload, and every byte the build fixes must be
// the one the build writes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "boot_protocol_header.h"
#include "image_file.h"
#include "image_kit.h"

namespace kimage {

struct ImageCheck {
  std::vector<std::string> problems;  // empty: the image is sound
  // What was read, as far as the file allowed.
  boot_protocol_header header{};
  ImageRecords records{};
  uint64_t inflated_length = 0;
  uint64_t relocations64 = 0;
  uint64_t relocations32 = 0;
  uint64_t minimal_init_size = 0;
};

// kit: what the image was built from (kimage's own, builtin_image_kit()).
ImageCheck check_image(std::span<const uint8_t> file, const ImageKit& kit);

// What any image file can hold: the set-up, a protected-mode part around
// a kernel proper that fits below 1 GiB (the payload stays below that even
// where deflate cannot shrink it, the image's own code and data take a few
// hundred KiB), and a certificate table of signatures (a few KiB each).
inline constexpr uint64_t largest_protected_part = 0x40000000;
inline constexpr uint64_t largest_certificate_table = 0x100000;

// The most bytes a file may hold by what its first head_file_offset bytes
// say (syssize and the certificate table's size): the number to compare
// the file's size with before anything more is read or allocated. Throws
// ImageError for a claim beyond what any image can be.
uint64_t described_file_size(std::span<const uint8_t> start);

}  // namespace kimage
