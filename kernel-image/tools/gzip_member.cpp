/*
 * Writes the ten header bytes by hand, lets zlib append a raw deflate stream, then adds the CRC-32
 * and length, so zlib chooses none of the header fields.
 */
#include "gzip_member.h"

#include <zlib.h>

#include <limits>
#include <stdexcept>

namespace kimage {

std::vector<uint8_t> gzip_member(std::span<const uint8_t> data) {
  // ISIZE and zlib's counters are 32-bit.
  if (data.size() > std::numeric_limits<uInt>::max() / 2)
    throw std::runtime_error("gzip member: input of " + std::to_string(data.size()) + " bytes is too large");
  std::vector<uint8_t> out = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3};
  const size_t header = out.size();

  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip member: deflateInit2 failed");
  // deflateBound gives the worst-case size, so a single Z_FINISH call has room to end the stream
  // and any result but Z_STREAM_END is a failure.
  out.resize(header + deflateBound(&stream, data.size()));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data() + header;
  stream.avail_out = static_cast<uInt>(out.size() - header);
  int ret = deflate(&stream, Z_FINISH);
  out.resize(header + stream.total_out);
  deflateEnd(&stream);
  if (ret != Z_STREAM_END) throw std::runtime_error("gzip member: deflate failed");

  uLong crc = crc32(crc32(0, Z_NULL, 0), data.data(), static_cast<uInt>(data.size()));
  uint32_t isize = static_cast<uint32_t>(data.size());
  // Both trailer words go out lowest byte first: an input of 100000 bytes (0x186a0) ends in a0 86
  // 01 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(isize >> (8 * i)));
  return out;
}

}  // namespace kimage
