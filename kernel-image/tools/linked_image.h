// The protected-mode image as the linker left it: its bytes from _head to
// the end of the initialised data (what goes into the file), and where its
// symbols lie relative to _head.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace kimage {

struct LinkedImage {
  std::vector<uint8_t> bytes;               // [_head, image_initialised_end)
  std::map<std::string, uint64_t> symbols;  // offsets from _head

  bool has(const std::string& name) const { return symbols.count(name) != 0; }
  // Throws ImageError when the symbol is missing.
  uint64_t offset(const std::string& name) const;
};

// Reads the linked ELF (position-independent executable). Throws
// ImageError when it needs relocation at run time (a non-empty dynamic
// relocation table) or when the layout symbols are missing.
LinkedImage read_linked_image(std::span<const uint8_t> elf);

}  // namespace kimage
