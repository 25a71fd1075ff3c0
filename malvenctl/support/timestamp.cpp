/*
 * Converts between seconds since the epoch and calendar fields, and reads and writes the RFC 3339
 * form. Parsing runs a Cursor through parse_date_time, then from_civil turns the fields into a day
 * count and from_unix checks the range; an offset is subtracted only after that. Output goes the
 * other way, through civil() and civil_from_days. The parsers report bad text by throwing, while
 * the from_ functions return an empty optional.
 */
#include "support/timestamp.hpp"

#include <time.h>

#include <fmt/format.h>

#include "support/error.hpp"

namespace malven {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  // Division rounds toward zero, so negative years are shifted first to round down: year -1 gives
  // era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year: March 1 gives 0, April 1 gives (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days; 719468 is the distance from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil. Day 0 becomes 719468, which is era 4 and day 135080 of it; that
// is year 369 of the era and day 306 from March 1, so 1970-01-01 once January is moved to the next
// calendar year.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// The month must be 1 to 12, as it indexes the table; callers check it first.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2) {
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[m - 1];
}

[[noreturn]] void fail_invalid() { throw Error("input contains invalid characters"); }
[[noreturn]] void fail_short() { throw Error("premature end of input"); }
[[noreturn]] void fail_range() { throw Error("input is out of range"); }
[[noreturn]] void fail_long() { throw Error("trailing input"); }

// A small cursor over the text being parsed.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const { return pos >= text.size(); }
  char peek() const { return text[pos]; }

  // Takes exactly count digits: text that ends early and a character that is no digit give
  // different errors.
  unsigned digits(std::size_t count) {
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (at_end()) fail_short();
      const char c = text[pos];
      if (c < '0' || c > '9') fail_invalid();
      value = value * 10 + static_cast<unsigned>(c - '0');
      ++pos;
    }
    return value;
  }

  void expect(char c) {
    if (at_end()) fail_short();
    if (text[pos] != c) fail_invalid();
    ++pos;
  }

  void expect_one_of(std::string_view set) {
    if (at_end()) fail_short();
    if (set.find(text[pos]) == std::string_view::npos) fail_invalid();
    ++pos;
  }
};

struct Parsed {
  CivilTime civil;
  std::uint32_t nanos = 0;
};

Parsed parse_date_time(Cursor& c) {
  Parsed p;
  p.civil.year = c.digits(4);
  c.expect('-');
  p.civil.month = c.digits(2);
  c.expect('-');
  p.civil.day = c.digits(2);
  c.expect_one_of("Tt ");
  p.civil.hour = c.digits(2);
  c.expect(':');
  p.civil.minute = c.digits(2);
  c.expect(':');
  p.civil.second = c.digits(2);
  if (!c.at_end() && c.peek() == '.') {
    ++c.pos;
    std::size_t count = 0;
    std::uint32_t nanos = 0;
    while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
      // Digits after the ninth are read but dropped, so a longer fraction is truncated, not
      // rounded.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(c.peek() - '0');
      ++count;
      ++c.pos;
    }
    if (count == 0) {
      if (c.at_end()) fail_short();
      fail_invalid();
    }
    // Scales a short fraction up to nanoseconds: ".5" is read as 5 and multiplied by ten eight
    // times, giving 500000000.
    for (std::size_t k = count; k < 9; ++k) nanos *= 10;
    p.nanos = nanos;
  }
  const auto& t = p.civil;
  // A second of 60 is refused, so leap seconds do not parse.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.hour > 23 || t.minute > 59 || t.second > 59) {
    fail_range();
  }
  // Must follow the month check above, which keeps the table lookup in bounds.
  if (t.day > days_in_month(t.year, t.month)) fail_range();
  return p;
}

}  // namespace

const Timestamp Timestamp::kMin{days_from_civil(kMinYear, 1, 1) * kSecondsPerDay, 0};
const Timestamp Timestamp::kMax{days_from_civil(kMaxYear, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1, 999999999};

std::optional<Timestamp> Timestamp::from_unix(std::int64_t seconds, std::uint32_t nanos) {
  if (nanos > 999999999) return std::nullopt;
  const Timestamp t{seconds, nanos};
  // The defaulted comparison orders by seconds, then nanos, so both limits are themselves
  // accepted.
  if (t < kMin || t > kMax) return std::nullopt;
  return t;
}

std::optional<Timestamp> Timestamp::from_civil(const CivilTime& c, std::uint32_t nanos) {
  // The month test stands before days_in_month so that short-circuiting protects the lookup, and
  // the year limits keep the seconds below from overflowing.
  if (c.year < kMinYear || c.year > kMaxYear || c.month < 1 || c.month > 12 || c.day < 1 ||
      c.day > days_in_month(c.year, c.month) || c.hour > 23 || c.minute > 59 || c.second > 59) {
    return std::nullopt;
  }
  const std::int64_t days = days_from_civil(c.year, c.month, c.day);
  return from_unix(days * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second, nanos);
}

Timestamp Timestamp::now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return Timestamp{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

CivilTime Timestamp::civil() const {
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t rest = seconds % kSecondsPerDay;
  // For instants before the epoch the remainder is negative. Second -1 gives day 0 and rest -1,
  // corrected to day -1 and 86399, which is 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  CivilTime c{};
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(rest / 3600);
  c.minute = static_cast<unsigned>(rest / 60 % 60);
  c.second = static_cast<unsigned>(rest % 60);
  return c;
}

std::string Timestamp::to_rfc3339() const {
  const CivilTime c = civil();
  std::string out;
  if (c.year >= 0 && c.year <= 9999) {
    out = fmt::format("{:04}", c.year);
  } else if (c.year > 9999) {
    out = fmt::format("+{:04}", c.year);
  } else {
    out = fmt::format("-{:04}", -c.year);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day, c.hour, c.minute, c.second);
  if (nanos != 0) {
    // Tries the shortest form first: 500000000 gives ".500", 1500000 gives ".001500" and 1500
    // gives ".000001500".
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += 'Z';
  return out;
}

Timestamp Timestamp::parse_rfc3339(std::string_view text) {
  Cursor c{text};
  const Parsed p = parse_date_time(c);
  std::int64_t offset = 0;
  if (c.at_end()) fail_short();
  const char sign = c.peek();
  if (sign == 'Z' || sign == 'z') {
    ++c.pos;
  } else if (sign == '+' || sign == '-') {
    ++c.pos;
    const unsigned hours = c.digits(2);
    if (!c.at_end() && c.peek() == ':') ++c.pos;
    const unsigned minutes = c.digits(2);
    if (hours > 23 || minutes > 59) fail_range();
    // The cast to a signed type comes before the sign is applied; negating the unsigned product
    // would wrap.
    offset = static_cast<std::int64_t>(hours * 3600 + minutes * 60) * (sign == '-' ? -1 : 1);
  } else {
    fail_invalid();
  }
  if (!c.at_end()) fail_long();
  const auto local = from_civil(p.civil, p.nanos);
  if (!local) fail_range();
  // Local time is ahead of UTC for a positive offset, hence the subtraction: 02:00:00+02:00 is
  // 00:00:00Z. Offsets are whole minutes, so the nanoseconds carry over unchanged.
  const auto utc = from_unix(local->seconds - offset, p.nanos);
  if (!utc) fail_range();
  return *utc;
}

Timestamp Timestamp::parse_naive_utc(std::string_view text) {
  Cursor c{text};
  const Parsed p = parse_date_time(c);
  // An offset counts as leftover text here, so even a final "Z" is refused as trailing input.
  if (!c.at_end()) fail_long();
  const auto t = from_civil(p.civil, p.nanos);
  if (!t) fail_range();
  return *t;
}

}  // namespace malven
