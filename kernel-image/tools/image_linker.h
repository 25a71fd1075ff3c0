// Links the protected-mode image around one payload: runs the system's
// linker on the kit's object and script with the payload and the generated
// records, in a private temporary folder, and returns the linked ELF file.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "image_kit.h"

namespace kimage {

class LinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// base: the address _head is linked at. records: the generated part of
// the records block (build constants and relocation span).
std::vector<uint8_t> link_image(const ImageKit& kit, std::span<const uint8_t> payload, std::span<const uint8_t> records,
                                uint64_t base);

}  // namespace kimage
