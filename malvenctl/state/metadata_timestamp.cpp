/*
 * Chooses the time to record in metadata: the clock when no override is given, otherwise the Unix
 * seconds in SOURCE_DATE_EPOCH. get_metadata_timestamp reads the environment and passes the value
 * on, so metadata_timestamp_from can be given a value directly. The text must pass a UTF-8 check,
 * integer parsing and a range check, in that order; a failure throws and does not fall back to the
 * clock.
 */
#include "state/metadata_timestamp.hpp"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "state/content_json.hpp"
#include "support/error.hpp"
#include "support/quoting.hpp"
#include "support/utf8.hpp"

namespace malven::util {
namespace {

// A signed 64-bit decimal integer: an optional sign, then digits only.
std::int64_t parse_i64(std::string_view text) {
  if (text.empty()) throw Error("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) throw Error("invalid digit found in string");
  // Accumulate towards the sign so that the most negative value fits.
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') throw Error("invalid digit found in string");
    const int d = c - '0';
    if (negative) {
      // Tested before multiplying, since signed overflow is undefined. For d = 8 the bound is
      // -922337203685477580, and that value goes on to become the minimum, -9223372036854775808.
      // For d = 9 the division truncates to -922337203685477579, so the same value is refused.
      if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
        throw Error("number too small to fit in target type");
      }
      value = value * 10 - d;
    } else {
      if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
        throw Error("number too large to fit in target type");
      }
      value = value * 10 + d;
    }
  }
  return value;
}

}  // namespace

Timestamp metadata_timestamp_from(std::optional<std::string_view> source_date_epoch) {
  return with_context("Getting timestamp for metadata", [&] {
    if (!source_date_epoch) return Timestamp::now();
    const std::string_view text = *source_date_epoch;
    if (!utf8::is_valid(text)) {
      throw Error("environment variable was not valid unicode: " + quote(text)).context("Reading SOURCE_DATE_EPOCH");
    }
    const std::int64_t seconds = with_context("Parsing SOURCE_DATE_EPOCH as integer", [&] { return parse_i64(text); });
    const auto t = Timestamp::from_unix(seconds);
    // Only what the metadata file can hold and read back counts.
    if (!t || !timestamp_is_writable(*t)) {
      throw Error(fmt::format("SOURCE_DATE_EPOCH value '{}' is not a valid timestamp", text));
    }
    return *t;
  });
}

Timestamp get_metadata_timestamp() {
  const char* value = std::getenv("SOURCE_DATE_EPOCH");
  // A variable that is set but empty counts as given and fails in parse_i64; only an unset one
  // selects the clock.
  return metadata_timestamp_from(value ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace malven::util
