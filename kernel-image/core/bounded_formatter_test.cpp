/*
 * Checks the text and the return value that stub_snprintf and stub_vsnprintf give for a wide range
 * of formats. Simple cases go through format(), which returns the text from a roomy buffer; tests
 * about counts, stored zero bytes and short buffers call the formatter directly, because there the
 * buffer itself is the subject. The return value is the length the full text would have, even when
 * less is stored. The rules differ from the C library in places, so the literals here define the
 * result, and just the decimal sweep at the end takes snprintf as its reference.
 */
#include "bounded_formatter.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace {

// Formats into a buffer far larger than needed and returns the text.
template <typename... Args>
std::string format(const char* fmt, Args... args) {
  char buffer[512];
  // A nonzero fill makes a byte that was counted but not written show up as 'Z' in the result.
  memset(buffer, 0x5a, sizeof buffer);
  int n = stub_snprintf(buffer, sizeof buffer, fmt, args...);
  EXPECT_GE(n, 0);
  // A count below the buffer size means nothing was cut off, so the count is also the stored
  // length.
  EXPECT_LT(n, static_cast<int>(sizeof buffer));
  // The length comes from the return value, not from a search for the NUL, so a wrong count
  // changes the text and fails the comparison.
  return std::string(buffer, static_cast<size_t>(n));
}

struct single_int_case {
  const char* format;
  int value;
  const char* expected;
};

// The forms where this formatter's rules, not the C library's, decide.
TEST(BoundedFormatter, IntegerFormsOfItsOwn) {
  // The prefix counts towards the width: "%#06x" of 0x1f has 2 bytes of prefix and so 4 digits,
  // 0x001f. In "%#8.3x" the precision first gives 01f, the prefix makes that 5 bytes, and 3 spaces
  // fill the width. The h forms cut the value first: 0x1ff keeps 0xff, which is 255, and 0x18000
  // keeps 0x8000, which is -32768 when signed.
  const single_int_case cases[] = {
      {"%05d", -42, "-0042"},
      {"%-5d", 42, "42   "},
      {"%#06x", 0x1f, "0x001f"},
      {"%#o", 8, "010"},
      {"%#o", 0, "0"},
      {"%#x", 0, "0x0"},  // prefix even for zero
      {"%#X", 0, "0X0"},
      {"%#.3x", 0, "0x000"},
      {"%#.0x", 0, ""},  // precision 0 drops the prefix
      {"%.0d", 0, ""},
      {"%d", 0, "0"},
      {"%hhu", 0x1ff, "255"},
      {"%hd", 0x18000, "-32768"},
      {"%hhd", 0x80, "-128"},
      {"%u", -1, "4294967295"},
      {"%+d", 5, "+5"},
      {"% d", 5, " 5"},
      {"%+ d", 5, "+5"},
      {"%+d", -5, "-5"},
      {"%#d", 12, "12"},  // '#' means nothing to decimals
      {"%#5o", 8, "  010"},
      {"%#8.3x", 0x1f, "   0x01f"},
      {"%-#8x", 0x1f, "0x1f    "},
      {"%08.3d", 7, "     007"},  // a precision cancels zero padding
      {"%-08d", 7, "7       "},   // so does left alignment
      {"%.3o", 8, "010"},
      {"%#.3o", 8, "010"},  // precision already above the digits: no extra zero
      {"%#.2o", 8, "010"},
  };
  // The format is printed on failure because all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(format(c.format, c.value), c.expected) << c.format;
}

// The low half of 0x00000001ffffffff is 0xffffffff, which is -1 as a signed value; bit 32 must not
// reach the output.
TEST(BoundedFormatter, WithoutAQualifierOnlyTheLow32BitsCount) {
  EXPECT_EQ(format("%x", 0x1234567890abcdefll), "90abcdef");
  EXPECT_EQ(format("%d", 0x00000001ffffffffll), "-1");
}

// Both l and ll select 64 bits. INT64_MIN is the signed edge: its magnitude has no positive signed
// counterpart.
TEST(BoundedFormatter, SixtyFourBitValues) {
  EXPECT_EQ(format("%llx", 0x1234567890abcdefull), "1234567890abcdef");
  EXPECT_EQ(format("%lX", 0xfedcba9876543210ull), "FEDCBA9876543210");
  EXPECT_EQ(format("%llu", 18446744073709551615ull), "18446744073709551615");
  EXPECT_EQ(format("%lld", static_cast<long long>(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(format("%lld", static_cast<long long>(INT64_MAX)), "9223372036854775807");
  // 64 bits are 21 groups of three and one bit left over, hence a 1 followed by 21 sevens; '#'
  // puts one more zero in front.
  EXPECT_EQ(format("%llo", 0xffffffffffffffffull), "1777777777777777777777");
  EXPECT_EQ(format("%#llo", 0xffffffffffffffffull), "01777777777777777777777");
  EXPECT_EQ(format("%lu", 10000000000000000ull), "10000000000000000");
}

// Without a precision a pointer gets 16 digits, and an explicit one replaces that number, so
// "%.4p" of 0xab is 00ab. The 0x prefix appears with '#' alone, and a null pointer prints as plain
// zeros.
TEST(BoundedFormatter, PointersAreSixteenLowercaseDigits) {
  EXPECT_EQ(format("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234");
  EXPECT_EQ(format("%p", reinterpret_cast<void*>(0xdeadbeefcafef00dull)), "deadbeefcafef00d");
  EXPECT_EQ(format("%#p", reinterpret_cast<void*>(0xab)), "0x00000000000000ab");
  EXPECT_EQ(format("%20p", reinterpret_cast<void*>(0xab)), "    00000000000000ab");
  EXPECT_EQ(format("%.4p", reinterpret_cast<void*>(0xab)), "00ab");
  EXPECT_EQ(format("%p", static_cast<void*>(nullptr)), "0000000000000000");
}

// A negative width from an argument acts as '-' plus its magnitude, so -6 with 42 gives four
// trailing spaces. A negative precision counts as none at all, which is why -1 prints the whole
// text.
TEST(BoundedFormatter, WidthAndPrecisionFromArguments) {
  EXPECT_EQ(format("%*d|", -6, 42), "42    |");
  EXPECT_EQ(format("%*d|", 6, 42), "    42|");
  EXPECT_EQ(format("%.*s|", -1, "whole"), "whole|");
  EXPECT_EQ(format("%.*s|", 2, "whole"), "wh|");
  EXPECT_EQ(format("%0*d", -5, 3), "3    ");  // a negative width is left alignment, not zeros
  EXPECT_EQ(format("%.s|", "gone"), "|");     // '.' alone is precision 0
  EXPECT_EQ(format("%.d|", 0), "|");
}

// A null text prints as "(null)" and is not shortened to fit: precision 3 leaves nothing instead
// of "(nu", while 6 is just enough for all of it.
TEST(BoundedFormatter, CharactersAndTexts) {
  EXPECT_EQ(format("%5c|%-3c|", 'a', 'b'), "    a|b  |");
  EXPECT_EQ(format("%05s|", "ab"), "   ab|");  // only '-' counts for texts
  EXPECT_EQ(format("%s", static_cast<const char*>(nullptr)), "(null)");
  EXPECT_EQ(format("%.3s|", static_cast<const char*>(nullptr)), "|");
  EXPECT_EQ(format("%.6s|", static_cast<const char*>(nullptr)), "(null)|");
  EXPECT_EQ(format("%8s|", static_cast<const char*>(nullptr)), "  (null)|");
  EXPECT_EQ(format("%ls", static_cast<const uint16_t*>(nullptr)), "(null)");
}

TEST(BoundedFormatter, CharacterZeroIsStoredAndCounted) {
  char buffer[8];
  memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(stub_snprintf(buffer, sizeof buffer, "a%cb", 0), 3);
  // Both sides need the explicit length of 4, since a plain C string comparison would stop at the
  // stored zero after 'a'.
  EXPECT_EQ(std::string(buffer, 4), std::string("a\0b\0", 4));
  EXPECT_EQ(stub_snprintf(buffer, sizeof buffer, "a%lcb", 0), 2);  // a zero unit prints nothing
  EXPECT_STREQ(buffer, "ab");
}

// Only "%%" with nothing in between gives a percent sign. A lone '%' at the end of the format
// prints nothing.
TEST(BoundedFormatter, PercentSigns) {
  EXPECT_EQ(format("100%%"), "100%");
  EXPECT_EQ(format("a%5%b"), "a");  // a '%' after a width ends the output
  EXPECT_EQ(format("a%-%b"), "a");
  EXPECT_EQ(format("tail%"), "tail");
}

// An unknown conversion is no error: the result is the count of what came before it, and the
// buffer is still terminated. z, j and L are not accepted as qualifiers here, and %n must not
// store through its argument, which is a plain integer in this call.
TEST(BoundedFormatter, UnknownConversionsEndTheOutput) {
  for (const char* fmt : {"ab%e", "ab%f", "ab%g", "ab%n", "ab%zu", "ab%jd", "ab%Lf", "ab%q"}) {
    char buffer[16];
    EXPECT_EQ(stub_snprintf(buffer, sizeof buffer, fmt, 1, 2, 3), 2) << fmt;
    EXPECT_STREQ(buffer, "ab") << fmt;
  }
}

// precision is passed on just for the "%.*ls" rows; the "%ls" rows carry an unused 0.
struct utf16_case {
  const char* name;
  std::u16string text;
  const char* format;
  int precision;
  std::string expected;
};

// The precision counts UTF-8 bytes and a sequence is taken whole or not at all, so the euro sign
// needs 3 and a surrogate pair 4. A high surrogate is taken only with 4 bytes left, even when it
// turns out to be alone and its replacement, U+FFFD, needs just 3.
TEST(BoundedFormatter, Utf16TextsBecomeUtf8) {
  const utf16_case cases[] = {
      {"ascii", u"abc", "%ls", 0, "abc"},
      {"two bytes", u"\u00e9", "%ls", 0, "\xc3\xa9"},
      {"three bytes", u"\u20ac", "%ls", 0, "\xe2\x82\xac"},
      {"pair", u"\U0001F600", "%ls", 0, "\xf0\x9f\x98\x80"},
      {"lone low surrogate", std::u16string(1, u'\xdc00'), "%ls", 0, "\xef\xbf\xbd"},
      {"lone high surrogate", std::u16string{u'\xd800', u'a'}, "%ls", 0,
       "\xef\xbf\xbd"
       "a"},
      {"high surrogate at the end", std::u16string(1, u'\xd83d'), "%ls", 0, "\xef\xbf\xbd"},
      {"euro cut by precision 2", u"\u20acx", "%.*ls", 2, ""},
      {"euro kept by precision 3", u"\u20acx", "%.*ls", 3, "\xe2\x82\xac"},
      {"pair cut by precision 3", u"\U0001F600", "%.*ls", 3, ""},
      {"lone high not taken with 3 left", std::u16string{u'\xd800', u'a'}, "%.*ls", 3, ""},
      {"lone high taken with 4 left", std::u16string{u'\xd800', u'a'}, "%.*ls", 4,
       "\xef\xbf\xbd"
       "a"},
      {"pair after ascii", u"a\U0001F600b", "%.*ls", 5, "a\xf0\x9f\x98\x80"},
      {"precision stops mid text", u"abcdef", "%.*ls", 4, "abcd"},
      {"precision 0", u"abc", "%.*ls", 0, ""},
  };
  for (const auto& c : cases) {
    const auto* units = reinterpret_cast<const uint16_t*>(c.text.c_str());
    // The precision argument may go in only when the format has a '*' to consume it; otherwise the
    // formatter would take it for the text pointer.
    std::string got = std::string(c.format) == "%ls" ? format(c.format, units) : format(c.format, c.precision, units);
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // The width counts bytes too: U+00E9 takes 2, so a width of 6 adds 4 spaces.
  EXPECT_EQ(format("%6ls|", reinterpret_cast<const uint16_t*>(u"\u00e9")), "    \xc3\xa9|");
  EXPECT_EQ(format("%-4ls|", reinterpret_cast<const uint16_t*>(u"\u00e9")), "\xc3\xa9  |");
  EXPECT_EQ(format("%lc", 0x20ac), "\xe2\x82\xac");
  EXPECT_EQ(format("%lc", 0x1200ac), "\xc2\xac");  // only the low 16 bits
  EXPECT_EQ(format("%.1lc", 0xe9), "\xc3\xa9");    // no precision limit for a single unit
  EXPECT_EQ(format("%lc", 0xd800), "\xef\xbf\xbd");
}

// With size 0 the buffer is not touched and may be null, so a caller can measure first:
// "value=12345" counts 5 + 1 + 5 = 11.
TEST(BoundedFormatter, SizeZeroStoresNothingAndCountsEverything) {
  char canary = 'c';
  EXPECT_EQ(stub_snprintf(&canary, 0, "%s=%d", "value", 12345), 11);
  EXPECT_EQ(canary, 'c');
  EXPECT_EQ(stub_snprintf(nullptr, 0, "%08x", 1), 8);
}

// A buffer of 8 keeps 7 characters and the NUL while the count stays 20. With a size of 1 the NUL
// is all that fits.
TEST(BoundedFormatter, TruncationKeepsAPrefixAndTheNul) {
  std::vector<char> buffer(8, 'x');
  EXPECT_EQ(stub_snprintf(buffer.data(), buffer.size(), "%s", "abcdefghijklmnopqrst"), 20);
  EXPECT_EQ(std::string(buffer.data()), "abcdefg");

  std::vector<char> one(1, 'x');
  EXPECT_EQ(stub_snprintf(one.data(), one.size(), "%d", 12345), 5);
  EXPECT_EQ(one[0], '\0');
}

TEST(BoundedFormatter, AUtf8SequenceIsNeverSplitByTheBufferEnd) {
  // "a" then U+20AC (3 bytes): with 4 bytes of buffer the euro sign and the
  // NUL do not both fit, so the buffer ends after "a".
  const auto* text = reinterpret_cast<const uint16_t*>(u"a\u20acb");
  // Size 5 is the first that holds 1 + 3 bytes and the NUL. At size 3 the "b" would fit behind the
  // "a", but output must not resume after a dropped sequence, so the result stays a prefix. The
  // count is 5 throughout.
  for (size_t size = 1; size <= 6; ++size) {
    std::vector<char> buffer(size, 'x');
    EXPECT_EQ(stub_snprintf(buffer.data(), size, "%ls", text), 5) << size;
    const std::string got(buffer.data());
    const std::string expected = size < 2   ? ""
                                 : size < 5 ? "a"
                                 : size < 6 ? "a\xe2\x82\xac"
                                            : "a\xe2\x82\xac"
                                              "b";
    EXPECT_EQ(got, expected) << size;
  }
}

// Where va_list is an array type, as in the x86-64 System V ABI, a callee that reads it directly
// moves the caller's position too. The second call must find 7 and "x" again.
TEST(BoundedFormatter, TheCallersArgumentListIsLeftWhereItWas) {
  struct helper {
    static std::string twice(const char* fmt, ...) {
      va_list args;
      va_start(args, fmt);
      char first[32], second[32];
      stub_vsnprintf(first, sizeof first, fmt, args);
      stub_vsnprintf(second, sizeof second, fmt, args);
      va_end(args);
      return std::string(first) + "|" + second;
    }
  };
  EXPECT_EQ(helper::twice("%d-%s", 7, "x"), "7-x|7-x");
}

// Decimal output is built without 64-bit division; compare it with the C
// library over values that exercise every 16-bit part and carry.
TEST(BoundedFormatter, DecimalDigitsOfEveryMagnitude) {
  std::vector<uint64_t> values = {0,
                                  1,
                                  9,
                                  10,
                                  9999,
                                  10000,
                                  65535,
                                  65536,
                                  4294967295ull,
                                  4294967296ull,
                                  281474976710655ull,
                                  281474976710656ull,
                                  9999999999999999999ull,
                                  10000000000000000000ull,
                                  18446744073709551615ull};
  // The loop covers the powers of ten up to 10^18 and their predecessors, where the digit count
  // changes. It stops before p * 10 could overflow, so 10^19 and 10^19 - 1 stand in the list
  // above.
  for (uint64_t p = 1; p != 0 && p <= UINT64_MAX / 10; p *= 10) {
    values.push_back(p - 1);
    values.push_back(p);
  }
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 2000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // The growing shift spreads the values over all bit lengths; unshifted, nearly all would have
    // 19 or 20 digits. The fixed seed repeats the same values on each run.
    values.push_back(x >> (i % 64));
  }
  for (uint64_t v : values) {
    char expected[32];
    snprintf(expected, sizeof expected, "%llu", static_cast<unsigned long long>(v));
    ASSERT_EQ(format("%llu", static_cast<unsigned long long>(v)), expected) << v;
  }
}

}  // namespace
