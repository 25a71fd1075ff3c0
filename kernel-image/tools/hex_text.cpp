/*
 * Formats through a stack buffer that holds the longest result, 18 characters.
 */
#include "hex_text.h"

#include <cstdio>

namespace kimage {

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace kimage
