/*
 * Checks how the timestamp for metadata is chosen, in two ways. A table passes values straight to
 * the function that takes the variable as an argument, and each row expects either an RFC 3339
 * time or a full error text. The second test goes through the real process environment, which it
 * changes and then puts back. That variable is shared by the whole process, so no other thread may
 * read or set the environment while the test runs.
 */
#include "state/metadata_timestamp.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace malven::util {
namespace {

TEST(MetadataTimestamp, FromSourceDateEpoch) {
  struct Case {
    std::string value;
    const char* timestamp;  // empty: an error
    const char* message;
  };
  // The limits come in pairs. -62167219200 is the first second of year 0000 and -62167219201 is
  // one too early; 253402300799 is the last second of 9999 and 253402300800 is one too late.
  // 9223372036854775808 is 2^63, which does not fit a signed 64-bit integer and fails in parsing,
  // while 2^63 - 1 parses and fails only as a date.
  const std::vector<Case> cases = {
      {"0", "1970-01-01T00:00:00Z", ""},
      {"-1", "1969-12-31T23:59:59Z", ""},
      {"+1700000000", "2023-11-14T22:13:20Z", ""},
      {"-62167219200", "0000-01-01T00:00:00Z", ""},
      {"253402300799", "9999-12-31T23:59:59Z", ""},
      {"", "",
       "Getting timestamp for metadata: Parsing SOURCE_DATE_EPOCH as integer: cannot parse integer from empty string"},
      {"+", "", "Getting timestamp for metadata: Parsing SOURCE_DATE_EPOCH as integer: invalid digit found in string"},
      {"-", "", "Getting timestamp for metadata: Parsing SOURCE_DATE_EPOCH as integer: invalid digit found in string"},
      {"1e9", "",
       "Getting timestamp for metadata: Parsing SOURCE_DATE_EPOCH as integer: invalid digit found in string"},
      {" 1", "", "Getting timestamp for metadata: Parsing SOURCE_DATE_EPOCH as integer: invalid digit found in string"},
      {"1 ", "", "Getting timestamp for metadata: Parsing SOURCE_DATE_EPOCH as integer: invalid digit found in string"},
      {"9223372036854775808", "",
       "Getting timestamp for metadata: Parsing SOURCE_DATE_EPOCH as integer: number too large to fit in target type"},
      {"-9223372036854775809", "",
       "Getting timestamp for metadata: Parsing SOURCE_DATE_EPOCH as integer: number too small to fit in target type"},
      {"-62167219201", "",
       "Getting timestamp for metadata: SOURCE_DATE_EPOCH value '-62167219201' is not a valid timestamp"},
      {"253402300800", "",
       "Getting timestamp for metadata: SOURCE_DATE_EPOCH value '253402300800' is not a valid timestamp"},
      {"9223372036854775807", "",
       "Getting timestamp for metadata: SOURCE_DATE_EPOCH value '9223372036854775807' is not a valid timestamp"},
      {"-9223372036854775808", "",
       "Getting timestamp for metadata: SOURCE_DATE_EPOCH value '-9223372036854775808' is not a valid timestamp"},
      {"1\xff", "",
       "Getting timestamp for metadata: Reading SOURCE_DATE_EPOCH: environment variable was not valid unicode: "
       "\"1\\xFF\""},
  };
  for (const auto& c : cases) {
    if (*c.timestamp) {
      EXPECT_EQ(metadata_timestamp_from(c.value).to_rfc3339(), c.timestamp) << c.value;
    } else {
      try {
        metadata_timestamp_from(c.value);
        // Records the failure without leaving the loop, so the remaining rows still run.
        ADD_FAILURE() << "no error for " << c.value;
      } catch (const Error& e) {
        EXPECT_EQ(e.full(), c.message) << c.value;
      }
    }
  }
}

TEST(MetadataTimestamp, ReadsTheEnvironment) {
  const char* saved = std::getenv("SOURCE_DATE_EPOCH");
  // The text is copied because the calls below may invalidate the pointer getenv gave. An unset
  // variable stays distinct from one set to empty text.
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  // 86400 seconds are exactly one day, hence midnight of 2 January. The last argument lets setenv
  // replace a value that is already there.
  setenv("SOURCE_DATE_EPOCH", "86400", 1);
  EXPECT_EQ(get_metadata_timestamp().to_rfc3339(), "1970-01-02T00:00:00Z");
  unsetenv("SOURCE_DATE_EPOCH");
  // Without the variable the result comes from the clock, so it is bracketed between two readings
  // instead of compared with a fixed time.
  const Timestamp before = Timestamp::now();
  const Timestamp t = get_metadata_timestamp();
  EXPECT_LE(before, t);
  EXPECT_LE(t, Timestamp::now());
  if (keep) setenv("SOURCE_DATE_EPOCH", keep->c_str(), 1);
}

}  // namespace
}  // namespace malven::util
