/*
 * Checks Timestamp's conversions to and from text and Unix seconds, with fixed cases and against
 * the C library. Many cases describe one instant, k2020, so a wrong offset or fraction shows as a
 * difference from it. Refused text goes through parse_error, which turns the thrown Error into a
 * string, while numbers out of range must give an empty optional. A seeded random run then
 * compares calendar fields with gmtime_r and parses each printed form back.
 */
#include "support/timestamp.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <random>

#include "support/error.hpp"

namespace malven {
namespace {

constexpr std::int64_t k2020 = 1577836800;  // 2020-01-01T00:00:00Z

// Gives the full message of the Error that `text` causes, or "<parsed>" when nothing is thrown, so
// a case accepted by mistake fails the comparison visibly.
std::string parse_error(std::string_view text, bool naive = false) {
  try {
    naive ? Timestamp::parse_naive_utc(text) : Timestamp::parse_rfc3339(text);
  } catch (const Error& e) {
    return e.full();
  }
  return "<parsed>";
}

TEST(Timestamp, FractionUsesTheFewestOf369Digits) {
  struct Case {
    std::uint32_t nanos;
    const char* text;
  };
  // Digits come in groups of three: 120000 ns is a whole number of microseconds but not of
  // milliseconds, so it prints as .000120, trailing zero included.
  const Case cases[] = {
      {0, "2020-01-01T00:00:00Z"},
      {500000000, "2020-01-01T00:00:00.500Z"},
      {1000, "2020-01-01T00:00:00.000001Z"},
      {1, "2020-01-01T00:00:00.000000001Z"},
      {120000, "2020-01-01T00:00:00.000120Z"},
      {123456789, "2020-01-01T00:00:00.123456789Z"},
      {999000000, "2020-01-01T00:00:00.999Z"},
  };
  for (const auto& c : cases) {
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments,
    // since the preprocessor does not group by braces.
    EXPECT_EQ((Timestamp{k2020, c.nanos}.to_rfc3339()), c.text);
    EXPECT_EQ(Timestamp::parse_rfc3339(c.text), (Timestamp{k2020, c.nanos})) << c.text;
  }
}

TEST(Timestamp, ParsesAnyOffsetToUtc) {
  struct Case {
    const char* text;
    Timestamp want;
  };
  // The offset is subtracted to reach UTC: 22:30 at -01:30 becomes 24:00, the midnight that starts
  // 2020. A tenth fraction digit is accepted without changing the nanoseconds.
  const Case cases[] = {
      {"2020-01-01T02:00:00+02:00", {k2020, 0}},
      {"2019-12-31T22:30:00-01:30", {k2020, 0}},
      {"2020-01-01t00:00:00z", {k2020, 0}},
      {"2020-01-01 00:00:00Z", {k2020, 0}},
      {"2020-01-01T05:45:00+0545", {k2020, 0}},
      {"2020-01-01T00:00:00.5Z", {k2020, 500000000}},
      {"2020-01-01T00:00:00.1234567891Z", {k2020, 123456789}},
      {"1970-01-01T00:00:00Z", {0, 0}},
      {"1969-12-31T23:59:59Z", {-1, 0}},
      {"2000-02-29T00:00:00Z", {951782400, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(Timestamp::parse_rfc3339(c.text), c.want) << c.text;
}

TEST(Timestamp, ParserMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A missing offset counts as input that ended too early, not as UTC. A wrong character is
  // invalid, while a well-formed field with an impossible value, such as second 60, is out of
  // range.
  const Case cases[] = {
      {"", "premature end of input"},
      {"2020-01-01", "premature end of input"},
      {"2020-01-01T00:00:00", "premature end of input"},
      {"2020-01-01T00:00:00.", "premature end of input"},
      {"2020/01/01T00:00:00Z", "input contains invalid characters"},
      {"2020-01-01T00:00:00X", "input contains invalid characters"},
      {" 2020-01-01T00:00:00Z", "input contains invalid characters"},
      {"2020-13-01T00:00:00Z", "input is out of range"},
      {"2019-02-29T00:00:00Z", "input is out of range"},
      {"2020-01-01T24:00:00Z", "input is out of range"},
      {"2020-01-01T00:00:60Z", "input is out of range"},
      {"2020-01-01T00:00:00+24:00", "input is out of range"},
      {"2020-01-01T00:00:00Zjunk", "trailing input"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

TEST(Timestamp, NaiveTextIsTakenAsUtc) {
  EXPECT_EQ(Timestamp::parse_naive_utc("2020-01-01T00:00:00"), (Timestamp{k2020, 0}));
  EXPECT_EQ(Timestamp::parse_naive_utc("2020-01-01T00:00:00.25"), (Timestamp{k2020, 250000000}));
  EXPECT_EQ(parse_error("2020-01-01T00:00:00Z", true), "trailing input");
  EXPECT_EQ(parse_error("2020-01-01T00:00", true), "premature end of input");
}

TEST(Timestamp, RepresentableRange) {
  EXPECT_EQ(Timestamp::from_unix(0)->to_rfc3339(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Timestamp::from_unix(-1)->to_rfc3339(), "1969-12-31T23:59:59Z");
  // 253402300800 is the first second after year 9999, where the year gains a plus sign and a fifth
  // digit; -62167219201 is the last second before year 0.
  EXPECT_EQ(Timestamp::from_unix(253402300800)->to_rfc3339(), "+10000-01-01T00:00:00Z");
  EXPECT_EQ(Timestamp::from_unix(-62167219201)->to_rfc3339(), "-0001-12-31T23:59:59Z");
  EXPECT_EQ(Timestamp::kMax.to_rfc3339(), "+262142-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Timestamp::kMin.to_rfc3339(), "-262143-01-01T00:00:00Z");
  EXPECT_EQ(Timestamp::from_unix(Timestamp::kMax.seconds + 1), std::nullopt);
  EXPECT_EQ(Timestamp::from_unix(Timestamp::kMin.seconds - 1), std::nullopt);
  EXPECT_EQ(Timestamp::from_unix(INT64_MAX), std::nullopt);
  EXPECT_EQ(Timestamp::from_unix(INT64_MIN), std::nullopt);
  // A full second of nanoseconds is refused, not carried into the seconds.
  EXPECT_EQ(Timestamp::from_unix(0, 1000000000), std::nullopt);
}

TEST(Timestamp, AgreesWithTheCLibraryAndRoundTrips) {
  std::mt19937_64 rng(20240101);
  std::uniform_int_distribution<std::int64_t> secs(-62135596800, 253402300799);  // years 1..9999
  std::uniform_int_distribution<std::uint32_t> nanos(0, 999999999);
  for (int i = 0; i < 20000; ++i) {
    // Every fourth value gets zero nanoseconds, which random draws would hardly ever produce, so
    // the form without a fraction is covered too.
    const Timestamp t{secs(rng), i % 4 == 0 ? 0 : nanos(rng)};
    const time_t tt = static_cast<time_t>(t.seconds);
    tm parts{};
    ASSERT_NE(::gmtime_r(&tt, &parts), nullptr);
    const CivilTime c = t.civil();
    // tm counts years from 1900 and months from 0, hence the additions.
    ASSERT_EQ(c.year, parts.tm_year + 1900LL);
    ASSERT_EQ(c.month, static_cast<unsigned>(parts.tm_mon + 1));
    ASSERT_EQ(c.day, static_cast<unsigned>(parts.tm_mday));
    ASSERT_EQ(c.hour * 3600 + c.minute * 60 + c.second,
              static_cast<unsigned>(parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec));
    ASSERT_EQ(Timestamp::parse_rfc3339(t.to_rfc3339()), t) << t.to_rfc3339();
  }
}

}  // namespace
}  // namespace malven
