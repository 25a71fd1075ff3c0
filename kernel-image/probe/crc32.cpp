/*
 * Computes a table-driven CRC-32, building the table on first use; inverting on entry and exit
 * lets one call's result seed the next for split data.
 */
#include "crc32.h"

namespace {

uint32_t table[256];
bool table_ready;

void build_table() {
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  table_ready = true;
}

}  // namespace

uint32_t crc32_update(uint32_t crc, const volatile uint8_t* bytes, size_t length) {
  if (!table_ready) build_table();
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ bytes[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}
