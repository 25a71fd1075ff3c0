// kimage check: does an image file hold together? Reads only the file:
// the set-up header, the entries at _head and _head + 0x200, the payload
// (inflated and taken apart: ELF image, relocation table), the records
// block, the image_info_record, and the in-place decompression proof for
// the header's init_size.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "boot_protocol_header.h"
#include "image_file.h"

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

ImageCheck check_image(std::span<const uint8_t> file);

}  // namespace kimage
