/*
 * Checks the parsers against tables of texts, each with its expected value and either the number
 * of characters used or the result code. The lenient parsers are checked for where they stop and
 * for wrapping, the strict one for what it refuses and for leaving its output alone on failure.
 */
#include "number_parsing.h"

#include <gtest/gtest.h>

namespace {

struct unsigned_case {
  const char* text;
  unsigned base;
  uint64_t value;
  // Characters from the start of text to the reported end, prefix included: "0x1f" uses 4.
  size_t consumed;
};

TEST(ParseUnsignedAutoBase, PicksTheBaseAndStopsAtTheFirstNonDigit) {
  // The same text can change meaning with the base: "123abc" stops after 3 characters in base 10
  // but uses all 6 in base 16. A sign is no digit here, so "-5" gives 0 with nothing used.
  const unsigned_case cases[] = {
      {"0x", 0, 0, 1},  // no hex digit after "0x": octal 0, end after the 0
      {"0x1f", 0, 0x1f, 4},
      {"0X1F", 0, 0x1f, 4},
      {"0xg", 0, 0, 1},
      {"017", 0, 017, 3},
      {"018", 0, 01, 2},  // 8 is no octal digit
      {"123abc", 0, 123, 3},
      {"123abc", 16, 0x123abc, 6},
      {"0x", 16, 0, 2},  // base 16 skips the prefix whatever follows
      {"0xzz", 16, 0, 2},
      {"ff", 16, 0xff, 2},
      {"", 0, 0, 0},
      {"-5", 0, 0, 0},
      {"18446744073709551616", 10, 0, 20},  // wraps modulo 2^64
      {"18446744073709551617", 10, 1, 20},
      {"777", 8, 0777, 3},
      {"115200,n8", 0, 115200, 6},
  };
  for (const auto& c : cases) {
    const char* end = nullptr;
    EXPECT_EQ(parse_unsigned_auto_base(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text << " base " << c.base;
    // The end pointer is optional, and leaving it out must not change the value.
    EXPECT_EQ(parse_unsigned_auto_base(c.text, nullptr, c.base), c.value);
  }
}

TEST(ParseSignedAutoBase, NegatesAfterALeadingMinus) {
  const char* end;
  EXPECT_EQ(parse_signed_auto_base("-42x", &end, 0), -42);
  EXPECT_STREQ(end, "x");
  EXPECT_EQ(parse_signed_auto_base("-0x10", nullptr, 0), -16);
  EXPECT_EQ(parse_signed_auto_base("42", nullptr, 0), 42);
  // The magnitude 2^63 negated modulo 2^64 is 2^63 again, which read as signed is INT64_MIN.
  EXPECT_EQ(parse_signed_auto_base("-9223372036854775808", nullptr, 10), INT64_MIN);
  // There is no range check on the signed result: 2^64 - 1 simply becomes -1.
  EXPECT_EQ(parse_signed_auto_base("18446744073709551615", nullptr, 10), -1);
}

struct strict_case {
  const char* text;
  unsigned base;
  int result;
  // Compared only when result is 0.
  uint64_t value;
};

TEST(ParseU64Strict, AcceptsOnlyAWholeNumber) {
  const strict_case cases[] = {
      {"18446744073709551616", 10, error_out_of_range, 0},
      {"18446744073709551615", 10, 0, 18446744073709551615ull},
      {"99999999999999999999x", 10, error_out_of_range, 0},  // overflow outranks trailing text
      {"123\n", 10, 0, 123},
      {"123\n\n", 10, error_invalid, 0},
      {"123 ", 10, error_invalid, 0},
      {"", 10, error_invalid, 0},
      {"+", 10, error_invalid, 0},
      {"+0x1f", 0, 0, 31},
      {"++1", 10, error_invalid, 0},
      {"-1", 10, error_invalid, 0},
      {"0x", 0, error_invalid, 0},   // octal 0 followed by "x"
      {"0x", 16, error_invalid, 0},  // prefix, then no digits
      {"0xffffffffffffffff", 16, 0, 0xffffffffffffffffull},
      {"0x10000000000000000", 16, error_out_of_range, 0},
      {"ffffffffffffffff", 16, 0, 0xffffffffffffffffull},
      {"0755", 0, 0, 0755},
      {"1a", 10, error_invalid, 0},
  };
  for (const auto& c : cases) {
    // A marker value that must survive each failing parse, which shows that result_out is written
    // on success alone.
    uint64_t out = 0xdeadbeef;
    EXPECT_EQ(parse_u64_strict(c.text, c.base, &out), c.result) << '"' << c.text << "\" base " << c.base;
    EXPECT_EQ(out, c.result == 0 ? c.value : 0xdeadbeef) << '"' << c.text << '"';
  }
}

struct size_case {
  const char* text;
  uint64_t value;
  // Counts the suffix too, but not a letter that is no suffix: "512x" uses 3, "3M@" uses 2.
  size_t consumed;
};

TEST(ParseSizeWithSuffix, ShiftsByTheSuffix) {
  const size_case cases[] = {
      {"2G", 0x80000000ull, 2},
      {"1E", 1ull << 60, 2},
      {"16e", 16ull << 60, 3},  // wraps modulo 2^64
      {"4k", 4096, 2},
      {"3M@", 3ull << 20, 2},
      {"1T", 1ull << 40, 2},
      {"1p", 1ull << 50, 2},
      {"0x10M", 16ull << 20, 5},
      {"512", 512, 3},
      {"512x", 512, 3},
      {"G", 0, 1},  // no digits, still the suffix
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    const char* end = nullptr;
    EXPECT_EQ(parse_size_with_suffix(c.text, &end), c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
  }
}

}  // namespace
