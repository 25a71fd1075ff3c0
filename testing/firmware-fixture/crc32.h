// CRC-32 (the zlib/gzip polynomial, reflected) with a table built on first
// use: the fixture checks files and measured data of several MiB.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace fixture {

inline uint32_t crc32(const uint8_t* data, size_t size) {
  static uint32_t table[256];
  static bool built = false;
  if (!built) {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
      table[n] = c;
    }
    built = true;
  }
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

}  // namespace fixture
