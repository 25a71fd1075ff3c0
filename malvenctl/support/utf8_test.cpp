/*
 * Pins down the UTF-8 helpers with byte strings written as escapes, chiefly cut, overlong and
 * surrogate sequences. Similar damage goes through to_lossy, is_valid and error_message, so that
 * all three must agree on where a broken sequence ends. append and decode_one are checked against
 * each other, and the trim functions against Unicode spaces and bytes that are not UTF-8.
 */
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
  // A hex escape swallows every hex digit that follows it, so a digit or a letter from a to f
  // right after one needs a split literal; the spaces and the z used here end the escape.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xe2\x9c\x93 ok", "\xe2\x9c\x93 ok"},
      {"\x9c\x93 tail", kReplacement + kReplacement + " tail"},  // cut at the front: lone continuations
      {"head \xe2\x9c", "head " + kReplacement},                 // cut at the end: one replacement
      {"\xf0\x9f\x98", kReplacement},
      {"\xff\xfe", kReplacement + kReplacement},
      {"\xc0\xaf", kReplacement + kReplacement},                                        // overlong form
      {"\xed\xa0\x80", kReplacement + kReplacement + kReplacement},                     // surrogate
      {"\xf4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},  // above U+10FFFF
      {"a\xe2\x9cz", "a" + kReplacement + "z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lossy(c.in), c.out);
    // Conversion leaves valid text as it is and alters broken text, so comparing the two columns
    // gives the expected validity.
    EXPECT_EQ(is_valid(c.in), c.in == c.out);
  }
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  // The values sit on both sides of each change in encoded length (7f/80, 7ff/800, ffff/10000) and
  // at both ends of the range.
  for (char32_t c : {U'\0', U'A', U'\x7f', U'\x80', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000', U'\U0010ffff'}) {
    std::string s;
    append(s, c);
    const Decoded d = decode_one(s);
    EXPECT_EQ(d.code_point, c);
    EXPECT_EQ(d.length, s.size());
  }
  EXPECT_EQ(decode_one("").length, 0u);
}

TEST(Utf8, ErrorMessageNamesTheFirstBadPlace) {
  struct Case {
    std::string in;
    std::string message;
  };
  // Indexes count bytes, not characters: the ff behind a single four-byte character is at index 4.
  const Case cases[] = {
      {"valid \xc3\xa9", ""},
      {"", ""},
      {"abc\xff", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},         // cut by the end
      {"ab\xe2\x82z", "invalid utf-8 sequence of 2 bytes from index 2"},     // broken inside
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong lead
      {"ok\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},  // surrogate
      {"\xf0\x9f\x98\x80\xff", "invalid utf-8 sequence of 1 bytes from index 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_message(c.in), c.message) << c.in;
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string out;  // of trim_end
  };
  const Case cases[] = {
      {"grub2\n", "grub2"},
      {"  grub2 \t\r\n", "  grub2"},  // leading white space stays
      {"\n", ""},
      {"x\xc2\xa0\xe2\x80\x83\xe3\x80\x80", "x"},  // no-break, em and ideographic space
      {"x\xe2\x80\x8b", "x\xe2\x80\x8b"},          // zero-width space is no white space
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_end(c.in), c.out) << c.in;

  struct BothEnds {
    std::string in;
    std::string start, both;
  };
  // The leading ff stops trim_start at once, so the space after it stays, while trim still removes
  // the space at the end.
  const BothEnds both[] = {
      {" \t 42\n", "42\n", "42"},
      {"\xe3\x80\x80x y\xc2\xa0", "x y\xc2\xa0", "x y"},
      {"\xff 1 ", "\xff 1 ", "\xff 1"},  // a byte that is not UTF-8 is no white space
      {" \n", "", ""},
      {"", "", ""},
  };
  for (const auto& c : both) {
    EXPECT_EQ(trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(trim(c.in), c.both) << c.in;
  }
}

}  // namespace
}  // namespace malven::utf8
