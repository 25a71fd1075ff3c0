/*
 * Checks parse_aleph on text alone, without a disk or a mount. One test compares the records
 * parsed from accepted input; the other walks a table of refused inputs and compares the full
 * error message, position included. A change in the JSON reader's wording or column counting
 * therefore shows up here.
 */
#include "inspect/aleph_version.hpp"

#include <gtest/gtest.h>

namespace malven::tamrok {
namespace {

TEST(AlephRecord, ReadsTheVersionAndSkipsOtherKeys) {
  EXPECT_EQ(parse_aleph(R"({"build":"41.20250101.3.0","version":"41.20250101.3.0-1","ref":"tamrok/x86_64/stable"})"),
            (Aleph{"41.20250101.3.0-1"}));
  EXPECT_EQ(parse_aleph(R"(["9.4"])"), (Aleph{"9.4"}));
  EXPECT_EQ(parse_aleph(" {\"version\":\"1\"}\n\n"), (Aleph{"1"}));
}

TEST(AlephRecord, ReaderErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {"{}", "missing field `version` at line 1 column 2"},
      {R"({"version":"1","version":"2"})", "duplicate field `version` at line 1 column 24"},
      {R"({"version":1})", "invalid type: integer `1`, expected a string at line 1 column 12"},
      // A version the state file would refuse is refused where it is read.
      {R"({"version":"os-41\u0000evil"})",
       "invalid version \"os-41\\0evil\", expected a text without NUL at line 1 column 28"},
      {R"("1")", "invalid type: string \"1\", expected struct Aleph at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Aleph with 1 element at line 1 column 2"},
      {R"({"version":"1"}{"version":"2"})",
       "parse error at line 1, column 16: syntax error while parsing value - unexpected '{'; "
       "expected end of input"},
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', "
       "'{', or a literal"},
  };
  for (const auto& c : cases) {
    try {
      parse_aleph(c.json);
      // Reached only when nothing was thrown; without it an accepted input would pass unnoticed.
      ADD_FAILURE() << "no error for " << c.json;
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), c.error) << c.json;
    }
  }
}

}  // namespace
}  // namespace malven::tamrok
