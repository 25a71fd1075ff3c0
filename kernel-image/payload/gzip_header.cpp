/*
 * Finds where a gzip member's raw deflate data starts, stepping over the ten fixed bytes and an
 * optional file name.
 */
#include "gzip_header.h"

namespace {

constexpr uint8_t gzip_id1 = 0x1f, gzip_id2 = 0x8b, gzip_method_deflate = 8;
constexpr uint8_t gzip_flag_name = 0x08;
constexpr uint32_t gzip_fixed_header = 10;

}  // namespace

gzip_header_result parse_gzip_header(const uint8_t* member, uint32_t length, uint32_t* deflate_offset) {
  if (length < gzip_fixed_header || member[0] != gzip_id1 || member[1] != gzip_id2 || member[2] != gzip_method_deflate)
    return gzip_header_result::not_gzip;
  uint32_t at = gzip_fixed_header;
  if (member[3] & gzip_flag_name) {
    while (at < length && member[at] != 0) ++at;
    // No NUL was found; *deflate_offset stays unwritten, as it does for not_gzip.
    if (at == length) return gzip_header_result::header_error;
    ++at;  // the NUL
  }
  *deflate_offset = at;
  return gzip_header_result::ok;
}
