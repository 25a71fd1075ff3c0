/*
 * Pins the JSON form of content records byte for byte: what is written, what reads back, and the
 * message given for refused texts. The reading tests are tables run by one loop, and a failure
 * prints the row's label or input text so that the row can be found. Accepted texts are parsed,
 * written and parsed again; refused ones go through error_of, whose full message is compared
 * including line and column. The last test covers the log rendering, which is compared as text
 * only.
 */
#include "state/content_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error_of.hpp"

namespace malven {
namespace {

// Each text read and written again gives exactly the expected bytes.
TEST(ContentMetadataJson, ReadsAndWritesTheCompactForm) {
  // Input and expected output are separate because writing normalizes: key order, offset, fraction
  // digits, white space and unknown keys can all differ from what was read.
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"without package list", R"({"timestamp":"2020-01-01T00:00:00Z","version":"v1","versions":null})",
       R"({"timestamp":"2020-01-01T00:00:00Z","version":"v1","versions":null})"},
      {"missing versions reads as absent", R"({"version":"v1","timestamp":"2020-01-01T00:00:00Z"})",
       R"({"timestamp":"2020-01-01T00:00:00Z","version":"v1","versions":null})"},
      {"a positive offset is converted to UTC",
       R"({"timestamp":"2020-01-01T02:00:00+02:00","version":"v","versions":null})",
       R"({"timestamp":"2020-01-01T00:00:00Z","version":"v","versions":null})"},
      {"a negative offset across a day and a year", R"({"timestamp":"2019-12-31T23:30:00-01:00","version":"v"})",
       R"({"timestamp":"2020-01-01T00:30:00Z","version":"v","versions":null})"},
      {"half a second", R"({"timestamp":"2020-01-01T00:00:00.5Z","version":"v"})",
       R"({"timestamp":"2020-01-01T00:00:00.500Z","version":"v","versions":null})"},
      {"one microsecond", R"({"timestamp":"2020-01-01T00:00:00.000001Z","version":"v"})",
       R"({"timestamp":"2020-01-01T00:00:00.000001Z","version":"v","versions":null})"},
      {"one nanosecond", R"({"timestamp":"2020-01-01T00:00:00.000000001Z","version":"v"})",
       R"({"timestamp":"2020-01-01T00:00:00.000000001Z","version":"v","versions":null})"},
      {"a zero fraction is not written", R"({"timestamp":"2020-01-01T00:00:00.000Z","version":"v"})",
       R"({"timestamp":"2020-01-01T00:00:00Z","version":"v","versions":null})"},
      {"package list in its order",
       R"({"timestamp":"2023-11-14T22:13:20Z","version":"grub2-2.06-94,shim-15.8-3","versions":[{"name":"shim","rpm_evr":"15.8-3"},{"rpm_evr":"2.06-94","name":"grub2"}]})",
       R"({"timestamp":"2023-11-14T22:13:20Z","version":"grub2-2.06-94,shim-15.8-3","versions":[{"name":"shim","rpm_evr":"15.8-3"},{"name":"grub2","rpm_evr":"2.06-94"}]})"},
      {"an empty package list stays a list", R"({"timestamp":"2020-01-01T00:00:00Z","version":"","versions":[]})",
       R"({"timestamp":"2020-01-01T00:00:00Z","version":"","versions":[]})"},
      {"unknown keys of any shape are skipped",
       R"({"extra":{"a":[1,{"b":null}]},"timestamp":"2020-01-01T00:00:00Z","version":"v","more":7})",
       R"({"timestamp":"2020-01-01T00:00:00Z","version":"v","versions":null})"},
      {"white space and escapes", "{ \"timestamp\" : \"2020-01-01T00:00:00Z\",\n \"version\": \"a\\\"b\\u00e9\" }",
       "{\"timestamp\":\"2020-01-01T00:00:00Z\",\"version\":\"a\\\"b\xc3\xa9\",\"versions\":null}"},
      {"the first and the last instant that can be written",
       R"({"timestamp":"0000-01-01T00:00:00Z","version":"9999-12-31T23:59:59.999999999Z"})",
       R"({"timestamp":"0000-01-01T00:00:00Z","version":"9999-12-31T23:59:59.999999999Z","versions":null})"},
      {"latest instant", R"({"timestamp":"9999-12-31T23:59:59.999999999Z","version":"v"})",
       R"({"timestamp":"9999-12-31T23:59:59.999999999Z","version":"v","versions":null})"},
  };
  for (const auto& c : cases) {
    const ContentMetadata m = parse_content_metadata(c.in);
    // Comparing text instead of records makes a change in key order or fraction digits fail here,
    // even where the record itself would still be equal.
    EXPECT_EQ(content_metadata_to_compact(m), c.out) << c.what;
    // What was written reads back as the same record.
    EXPECT_EQ(parse_content_metadata(content_metadata_to_compact(m)), m) << c.what;
  }
}

// Wording and position are both part of the expected text, so rewording a message or raising an
// error at another point of the reading breaks rows here.
TEST(ContentMetadataJson, ReadingErrors) {
  struct Case {
    const char* what;
    std::string in;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing timestamp", R"({"version":"v"})", "missing field `timestamp` at line 1 column 15"},
      {"missing version", R"({"timestamp":"2020-01-01T00:00:00Z"})", "missing field `version` at line 1 column 36"},
      {"duplicate version", R"({"timestamp":"2020-01-01T00:00:00Z","version":"a","version":"b"})",
       "duplicate field `version` at line 1 column 59"},
      {"not an object", R"("x")", "invalid type: string \"x\", expected struct ContentMetadata at line 1 column 3"},
      {"version of the wrong type", R"({"timestamp":"2020-01-01T00:00:00Z","version":5})",
       "invalid type: integer `5`, expected a string at line 1 column 47"},
      {"a timestamp without offset", R"({"timestamp":"2020-01-01T00:00:00","version":"v"})",
       "premature end of input at line 1 column 34"},
      {"a timestamp that is no date", R"({"timestamp":"yesterday","version":"v"})",
       "input contains invalid characters at line 1 column 24"},
      {"an offset that moves the instant before year 0", R"({"timestamp":"0000-01-01T00:30:00+01:00","version":"v"})",
       "input is out of range at line 1 column 40"},
      {"an offset that moves the instant past year 9999", R"({"timestamp":"9999-12-31T23:30:00-01:00","version":"v"})",
       "input is out of range at line 1 column 40"},
      {"a NUL inside the version", R"({"timestamp":"2020-01-01T00:00:00Z","version":"grub2-2.12\u0000,shim"})",
       "invalid version \"grub2-2.12\\0,shim\", expected a text without NUL at line 1 column 69"},
      {"a NUL as the whole version", R"({"timestamp":"2020-01-01T00:00:00Z","version":"\u0000"})",
       "invalid version \"\\0\", expected a text without NUL at line 1 column 54"},
      {"a NUL inside a package name",
       R"({"timestamp":"2020-01-01T00:00:00Z","version":"v","versions":[["grub2\u0000","1"]]})",
       "invalid package name \"grub2\\0\", expected a text without NUL at line 1 column 76"},
      {"a package record without version",
       R"({"timestamp":"2020-01-01T00:00:00Z","version":"v","versions":[{"name":"a"}]})",
       "missing field `rpm_evr` at line 1 column 74"},
      {"empty text", "",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', "
       "'{', or a literal"},
  };
  for (const auto& c : cases) {
    // The lambda delays the parse, so that error_of runs it and receives the error.
    EXPECT_EQ(error_of([&] { parse_content_metadata(c.in); }).full(), c.message) << c.what;
  }
}

// The older record wants a local time and refuses an offset, the reverse of the current reader, so
// neither reader accepts the other's timestamp form. With a Z the local time is already complete,
// which makes the Z trailing input. The [] row is refused for its length, not for being an array.
TEST(ContentMetadataJson, LegacyRecordTakesTimestampsWithoutOffsetAsUtc) {
  struct Case {
    std::string in;
    const char* utc;  // empty: an error
    const char* message;
  };
  const std::vector<Case> cases = {
      {R"({"timestamp":"2020-01-01T00:00:00","version":"v"})", "2020-01-01T00:00:00Z", ""},
      {R"({"timestamp":"2020-01-01T00:00:00.25","version":"v","unknown":1})", "2020-01-01T00:00:00.250Z", ""},
      {R"({"timestamp":"2020-01-01T00:00:00Z","version":"v"})", "", "trailing input at line 1 column 35"},
      {R"({"timestamp":"2020-01-01T00:00:00"})", "", "missing field `version` at line 1 column 35"},
      {R"([])", "", "invalid length 0, expected struct ContentMetadata01 with 2 elements at line 1 column 2"},
      {R"({"timestamp":"2020-01-01T00:00:00","version":"v\u0000"})", "",
       "invalid version \"v\\0\", expected a text without NUL at line 1 column 54"},
  };
  for (const auto& c : cases) {
    // Rows with a UTC text ignore their message and must carry the version "v", since the check
    // below is fixed to it.
    if (*c.utc) {
      const ContentMetadata01 m = read_content_metadata01(json::parse(c.in));
      EXPECT_EQ(m.timestamp.to_rfc3339(), c.utc) << c.in;
      EXPECT_EQ(m.version, "v") << c.in;
    } else {
      EXPECT_EQ(error_of([&] { read_content_metadata01(json::parse(c.in)); }).full(), c.message) << c.in;
    }
  }
}

TEST(ContentMetadataJson, DebugRendering) {
  // 1577836800 seconds after the Unix epoch is 2020-01-01T00:00:00Z; the dereference relies on
  // from_unix accepting that value.
  ContentMetadata m{*Timestamp::from_unix(1577836800), "1.0", std::nullopt};
  EXPECT_EQ(content_metadata_debug(m),
            "ContentMetadata { timestamp: 2020-01-01T00:00:00Z, version: \"1.0\", versions: None }");
  // Only the list changes, so any other difference in the rendering is an error. Two entries are
  // needed to show the separator.
  m.versions = std::vector<Module>{{"grub2", "2.06-94"}, {"shim", "15.8"}};
  EXPECT_EQ(content_metadata_debug(m),
            "ContentMetadata { timestamp: 2020-01-01T00:00:00Z, version: \"1.0\", versions: Some([Module { name: "
            "\"grub2\", rpm_evr: \"2.06-94\" }, Module { name: \"shim\", rpm_evr: \"15.8\" }]) }");
}

}  // namespace
}  // namespace malven
