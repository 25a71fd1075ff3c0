/*
 * Checks gzip_member by a round trip through zlib's gzip reader, by its fixed header bytes and by
 * packing the same input twice.
 */
#include "gzip_member.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

namespace {

// Inflates a gzip member with zlib's own gzip reader, which checks the
// header, the CRC-32 and ISIZE.
std::vector<uint8_t> gunzip(const std::vector<uint8_t>& member, size_t expected_size) {
  // The spare byte gives inflate an output buffer even for empty input, and room to show a member
  // that inflates to too much.
  std::vector<uint8_t> out(expected_size + 1);
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, 16 + MAX_WBITS), Z_OK);
  s.next_in = const_cast<Bytef*>(member.data());
  s.avail_in = static_cast<uInt>(member.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(s.avail_in, 0u) << "one member, nothing after it";
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

TEST(GzipMember, OneReproducibleMemberWithoutNameOrTime) {
  std::vector<std::vector<uint8_t>> inputs = {{}, std::vector<uint8_t>(100000, 'a'), {}};
  for (uint32_t i = 0; i < 300000; ++i) inputs[2].push_back(static_cast<uint8_t>(i * i >> 3));
  for (const auto& data : inputs) {
    SCOPED_TRACE(data.size());
    std::vector<uint8_t> member = kimage::gzip_member(data);
    // 18 is ten header bytes plus eight trailer bytes; stopping here keeps the header copy below
    // in range.
    ASSERT_GE(member.size(), 18u);
    const std::vector<uint8_t> header(member.begin(), member.begin() + 10);
    EXPECT_EQ(header, (std::vector<uint8_t>{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3}));
    EXPECT_EQ(gunzip(member, data.size()), data);
    EXPECT_EQ(kimage::gzip_member(data), member) << "same input, same bytes";
  }
}

}  // namespace
