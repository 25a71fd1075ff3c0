// CRC-32 of IEEE 802.3 (the one of gzip and zlib's crc32()): reflected
// polynomial 0xedb88320, initial value and final XOR 0xffffffff.
#pragma once

#include <stddef.h>
#include <stdint.h>

uint32_t crc32_update(uint32_t crc, const volatile uint8_t* bytes, size_t length);
inline uint32_t crc32_of(const volatile uint8_t* bytes, size_t length) { return crc32_update(0, bytes, length); }
