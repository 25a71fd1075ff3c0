/*
 * Checks parse_gzip_header on small handmade members, comparing both the result and the offset it
 * reports. A table covers the magic, the method, the file name and the ignored flags, and a second
 * test covers every length too short for the fixed header.
 */
#include "gzip_header.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Case {
  const char* name;
  std::vector<uint8_t> member;
  gzip_header_result result;
  uint32_t deflate_offset;
};

// Builds the ten fixed bytes with the given flags, followed by after. Text with a NUL inside needs
// a std::string made with an explicit length, or it would end at the NUL.
std::vector<uint8_t> header(uint8_t flags, const std::string& after = "") {
  std::vector<uint8_t> h = {0x1f, 0x8b, 8, flags, 1, 2, 3, 4, 0, 3};
  for (char c : after) h.push_back(static_cast<uint8_t>(c));
  return h;
}

TEST(GzipHeader, Table) {
  const Case cases[] = {
      {"plain header", header(0, "xyz"), gzip_header_result::ok, 10},
      {"header alone", header(0), gzip_header_result::ok, 10},
      {"nine bytes", {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0}, gzip_header_result::not_gzip, 0},
      {"wrong first magic byte", {0x1e, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3}, gzip_header_result::not_gzip, 0},
      {"wrong second magic byte", {0x1f, 0x8c, 8, 0, 0, 0, 0, 0, 0, 3}, gzip_header_result::not_gzip, 0},
      {"not deflate", {0x1f, 0x8b, 7, 0, 0, 0, 0, 0, 0, 3}, gzip_header_result::not_gzip, 0},
      {"name skipped", header(8, std::string("payload\0data", 12)), gzip_header_result::ok, 18},
      {"empty name", header(8, std::string("\0data", 5)), gzip_header_result::ok, 11},
      {"name ending at the last byte", header(8, std::string("ab\0", 3)), gzip_header_result::ok, 13},
      {"name running off the end", header(8, "payload"), gzip_header_result::header_error, 0},
      {"name flag with nothing after the header", header(8), gzip_header_result::header_error, 0},
      // Only FNAME is honoured: FEXTRA, FCOMMENT and FHCRC are not read.
      {"other flags ignored", header(0x04 | 0x10 | 0x02, "z"), gzip_header_result::ok, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exactly sized copy, so the sanitizers see any read beyond it.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[c.member.size()]);
    std::copy(c.member.begin(), c.member.end(), bytes.get());
    uint32_t offset = 0;
    EXPECT_EQ(parse_gzip_header(bytes.get(), static_cast<uint32_t>(c.member.size()), &offset), c.result);
    // Failing cases expect 0, the value set above, which shows that the parser leaves the offset
    // alone on failure. For a skipped name, 10 header bytes, 7 letters and the NUL give 18.
    EXPECT_EQ(offset, c.deflate_offset);
  }
}

TEST(GzipHeader, AtMostNineBytesAreRefusedWithoutReadingThem) {
  for (uint32_t length = 0; length <= 9; ++length) {
    uint32_t offset = 0;
    // The null pointer would crash the test if the parser read a byte before checking the length.
    EXPECT_EQ(parse_gzip_header(nullptr, length, &offset), gzip_header_result::not_gzip) << length;
  }
}

}  // namespace
