#include "support/utf8.hpp"

#include <gtest/gtest.h>

namespace malven::utf8 {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, LossyReplacesEachMaximalInvalidPrefixOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xe2\x9c\x93 ok", "\xe2\x9c\x93 ok"},
      {"\x9c\x93 tail", kReplacement + kReplacement + " tail"},  // cut at the front: lone continuations
      {"head \xe2\x9c", "head " + kReplacement},                 // cut at the end: one replacement
      {"\xf0\x9f\x98", kReplacement},
      {"\xff\xfe", kReplacement + kReplacement},
      {"\xc0\xaf", kReplacement + kReplacement},                 // overlong form
      {"\xed\xa0\x80", kReplacement + kReplacement + kReplacement},  // surrogate
      {"\xf4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},  // above U+10FFFF
      {"a\xe2\x9cz", "a" + kReplacement + "z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lossy(c.in), c.out);
    EXPECT_EQ(is_valid(c.in), c.in == c.out);
  }
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  for (char32_t c : {U'\0', U'A', U'\x7f', U'\x80', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000', U'\U0010ffff'}) {
    std::string s;
    append(s, c);
    const Decoded d = decode_one(s);
    EXPECT_EQ(d.code_point, c);
    EXPECT_EQ(d.length, s.size());
  }
  EXPECT_EQ(decode_one("").length, 0u);
}

}  // namespace
}  // namespace malven::utf8
