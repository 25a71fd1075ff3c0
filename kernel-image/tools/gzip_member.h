// One gzip member (RFC 1952) written reproducibly: FLG 0 (no name, no
// comment, no extra field), MTIME 0, XFL 2 (maximum compression), OS 3,
// raw deflate at level 9, then CRC-32 and ISIZE. The same input always
// gives the same bytes (with the same zlib).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kimage {

std::vector<uint8_t> gzip_member(std::span<const uint8_t> data);

}  // namespace kimage
