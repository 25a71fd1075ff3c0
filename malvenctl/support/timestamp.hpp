// Instants in UTC with whole seconds and nanoseconds, and their RFC 3339
// text: "2020-01-01T00:00:00Z", "2020-01-01T00:00:00.500Z".
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace malven {

struct CivilTime {
  std::int64_t year;
  unsigned month;   // 1..12
  unsigned day;     // 1..31
  unsigned hour;    // 0..23
  unsigned minute;  // 0..59
  unsigned second;  // 0..59
};

struct Timestamp {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;   // 0..999999999

  // Earliest and latest representable instants: years -262143 to 262142.
  static const Timestamp kMin;
  static const Timestamp kMax;

  // The instant `seconds` (+ `nanos`) after the epoch; none when outside
  // the representable range or when nanos is not below one second.
  static std::optional<Timestamp> from_unix(std::int64_t seconds, std::uint32_t nanos = 0);
  static std::optional<Timestamp> from_civil(const CivilTime& civil, std::uint32_t nanos = 0);
  // The current time of the system clock.
  static Timestamp now();

  // RFC 3339 with any offset ("Z" or +HH:MM / -HH:MM, also +HHMM), a "T",
  // "t" or blank between date and time, an optional fraction; converted to
  // UTC. Throws malven::Error with the parser's message ("premature end of
  // input", "input contains invalid characters", "input is out of range",
  // "trailing input") otherwise.
  static Timestamp parse_rfc3339(std::string_view text);
  // "YYYY-MM-DDTHH:MM:SS" with an optional fraction and no offset, taken as
  // UTC. Errors as parse_rfc3339.
  static Timestamp parse_naive_utc(std::string_view text);

  CivilTime civil() const;

  // YYYY-MM-DDTHH:MM:SS, then a point and 3, 6 or 9 digits (the fewest that
  // hold the nanoseconds exactly; nothing when they are 0), then "Z". Years
  // outside 0..9999 get a sign and at least four digits.
  std::string to_rfc3339() const;

  auto operator<=>(const Timestamp&) const = default;
};

}  // namespace malven
