/*
 * Checks the JSON readers against exact error texts and accepted documents, and the JSON writer
 * against exact output. Three nested record types, each with its own reader built on read_record,
 * carry most of the cases: a state holds maps of metadata, which in turn may hold a list of
 * modules. Failures go through error_of, which turns a thrown Error into text for comparison. The
 * last test joins both sides by reading back what was written.
 */
#include "support/json_read.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/json_write.hpp"

namespace malven::json {
namespace {

// Small records shaped like the program's own.
struct Module {
  std::string name;
  std::string rpm_evr;
  bool operator==(const Module&) const = default;
};

// The order of the entries is the order the array form follows, so ["a","1"] sets name to a and
// rpm_evr to 1. The readers capture `m` by reference, which holds because read_record runs them
// before it returns.
Module read_module(const Value& v) {
  Module m;
  read_record(v, "struct Module",
              {
                  {"name", kRequired, [&](const Value& x) { m.name = read_string(x); }},
                  {"rpm_evr", kRequired, [&](const Value& x) { m.rpm_evr = read_string(x); }},
              });
  return m;
}

struct Meta {
  Timestamp timestamp;
  std::string version;
  // Optional, so that a list that was not given differs from an empty one.
  std::optional<std::vector<Module>> versions;
  bool operator==(const Meta&) const = default;
};

Meta read_meta(const Value& v) {
  Meta m;
  read_record(v, "struct ContentMetadata",
              {
                  {"timestamp", kRequired, [&](const Value& x) { m.timestamp = read_timestamp(x); }},
                  {"version", kRequired, [&](const Value& x) { m.version = read_string(x); }},
                  {"versions", kOptional, [&](const Value& x) { m.versions = read_seq(x, read_module); }},
              });
  return m;
}

struct State {
  std::map<std::string, Meta> installed;
  std::optional<std::map<std::string, Meta>> pending;
  bool operator==(const State&) const = default;
};

// The text of the "unknown field" error lists the keys in the order given here. The value of
// `static-configs` is checked by read_meta and then dropped, since State has no member for it; a
// malformed one still fails the whole read.
State read_state(const Value& v) {
  State s;
  read_record(v, "struct SavedState",
              {
                  {"installed", kRequired, [&](const Value& x) { s.installed = read_map(x, read_meta); }},
                  {"pending", kOptional, [&](const Value& x) { s.pending = read_map(x, read_meta); }},
                  {"static-configs", kOptional, [&](const Value& x) { read_meta(x); }},
              },
              UnknownKeys::Refuse);
  return s;
}

// Parsing happens inside the try, so errors of the parser and of the reader are both returned as
// text. "<read>" means that nothing was thrown, which makes a wrongly accepted document show up as
// a plain mismatch. Exceptions of other types pass through to the test framework.
template <class F>
std::string error_of(std::string_view text, F read) {
  try {
    read(parse(text));
  } catch (const Error& e) {
    return e.full();
  }
  return "<read>";
}

TEST(JsonRead, RecordErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count the bytes up to the end of the offending part. In {"name":"a","name":"b",...}
  // the first member and its comma take 12 bytes and the second key 6 more, which gives column 18.
  // A number ends at its last digit, so the 5 in {"name":5,...} is at column 9 although the
  // tokenizer has read the comma by then.
  const Case modules[] = {
      {R"({"name":"a"})", "missing field `rpm_evr` at line 1 column 12"},
      {R"({"rpm_evr":"1"})", "missing field `name` at line 1 column 15"},
      {R"({"name":"a","name":"b","rpm_evr":"1"})", "duplicate field `name` at line 1 column 18"},
      {R"(["a"])", "invalid length 1, expected struct Module with 2 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Module with 2 elements at line 1 column 2"},
      {R"(["a","1","x"])", "trailing characters at line 1 column 9"},
      {R"("x")", "invalid type: string \"x\", expected struct Module at line 1 column 3"},
      {R"(7)", "invalid type: integer `7`, expected struct Module at line 1 column 1"},
      {R"(null)", "invalid type: null, expected struct Module at line 1 column 4"},
      {R"(true)", "invalid type: boolean `true`, expected struct Module at line 1 column 4"},
      {R"({"name":5,"rpm_evr":"1"})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":-1.5,"rpm_evr":"1"})", "invalid type: floating point `-1.5`, expected a string at line 1 column 12"},
      {R"({"name":null,"rpm_evr":"1"})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":[],"rpm_evr":"1"})", "invalid type: sequence, expected a string at line 1 column 10"},
      {R"({"name":{},"rpm_evr":"1"})", "invalid type: map, expected a string at line 1 column 10"},
  };
  for (const auto& c : modules) EXPECT_EQ(error_of(c.text, read_module), c.message) << c.text;

  // In the "EFI" cases the second value is 5, which read_meta would refuse, yet the duplicate key
  // is reported: the key is checked before its value is read. The key with \n shows that the
  // message escapes the decoded newline again, while the column counts the bytes as written. For
  // empty input the parser's message already has its position, so none is added at the end.
  const Case states[] = {
      {R"({"installed":{},"bogus":1})",
       "unknown field `bogus`, expected one of `installed`, `pending`, `static-configs` at line 1 column 23"},
      {R"({"pending":null})", "missing field `installed` at line 1 column 16"},
      {R"({"installed":[]})", "invalid type: sequence, expected a map at line 1 column 15"},
      {R"({"installed":{"EFI":{"timestamp":"2020-01-01T00:00:00Z","version":"1"},"EFI":5}})",
       "duplicate key \"EFI\" at line 1 column 76"},
      {R"({"installed":{"EFI\n":{"timestamp":"2020-01-01T00:00:00Z","version":"1"},"EFI\n":5}})",
       "duplicate key \"EFI\\n\" at line 1 column 80"},
      {R"({"installed":{"EFI":{"timestamp":"2020-01-01T00:00:00","version":"1"}}})",
       "premature end of input at line 1 column 54"},
      {R"({"installed":{"EFI":{"timestamp":"2020-01-01","version":"1"}}})",
       "premature end of input at line 1 column 45"},
      {R"({"installed":{"EFI":{"timestamp":5,"version":"1"}}})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 34"},
      {R"({"installed":{"EFI":{"timestamp":"2020-01-01T00:00:00Z","version":"1","versions":{}}}})",
       "invalid type: map, expected a sequence at line 1 column 83"},
      {R"({"installed":{"EFI":{"timestamp":"2020-01-01T00:00:00Z","version":"1","versions":[["a"]]}}})",
       "invalid length 1, expected struct Module with 2 elements at line 1 column 87"},
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', "
       "'{', or a literal"},
  };
  for (const auto& c : states) EXPECT_EQ(error_of(c.text, read_state), c.message) << c.text;
}

TEST(JsonRead, AcceptedForms) {
  // Arrays in declaration order, unknown keys skipped whatever their shape.
  EXPECT_EQ(read_module(parse(R"(["a","1"])")), (Module{"a", "1"}));
  // Members may come in any order, and the null nested inside the skipped `x` reaches no reader.
  EXPECT_EQ(read_module(parse(R"({"x":{"deep":[1,{"y":null}]},"rpm_evr":"1","name":"a","z":[]})")), (Module{"a", "1"}));

  // 2020-01-01T00:00:00Z in seconds since 1970. The documents below also write it as 02:00 with
  // offset +02:00, which must give the same instant.
  const Timestamp t2020{1577836800, 0};
  // Missing and null optional members are both absent; an empty map is
  // present.
  const State a = read_state(parse(R"({"installed":{}})"));
  const State b = read_state(parse(R"({"installed":{},"pending":null,"static-configs":null})"));
  // The comparison covers the optional member too, so a null `pending` cannot be told from a
  // missing one.
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.pending.has_value());
  const State c = read_state(parse(R"({"installed":{},"pending":{}})"));
  // Must stop the test here, as the next line looks inside the optional.
  ASSERT_TRUE(c.pending.has_value());
  EXPECT_TRUE(c.pending->empty());
  // The two modules are given in different forms, one as an object and one as an array, within the
  // same list.
  const State d = read_state(parse(
      R"({"installed":{"BIOS":{"timestamp":"2020-01-01T02:00:00+02:00","version":"old"},)"
      R"("EFI":{"timestamp":"2020-01-01T00:00:00Z","version":"new","versions":[{"name":"grub2","rpm_evr":"1:2.06-1"},["shim","15.8-1"]]}}})"));
  ASSERT_EQ(d.installed.size(), 2u);
  EXPECT_EQ(d.installed.at("BIOS").timestamp, t2020);
  const Meta& efi = d.installed.at("EFI");
  EXPECT_EQ(efi.version, "new");
  EXPECT_EQ(efi.timestamp, t2020);
  EXPECT_EQ(efi.versions, (std::vector<Module>{{"grub2", "1:2.06-1"}, {"shim", "15.8-1"}}));
  EXPECT_EQ(read_meta(parse(R"({"timestamp":"2020-01-01T02:00:00+02:00","version":"v"})")).timestamp, t2020);
}

TEST(JsonRead, Numbers) {
  // The largest 64-bit value has to arrive exactly, without a detour through floating point.
  EXPECT_EQ(read_u64(parse("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(read_i64(parse("-5")), -5);
  EXPECT_EQ(read_i64(parse("5")), 5);
  EXPECT_EQ(error_of("-5", read_u64), "invalid value: integer `-5`, expected u64 at line 1 column 2");
  EXPECT_EQ(error_of("1.5", read_u64), "invalid type: floating point `1.5`, expected u64 at line 1 column 3");
  // One more than the largest signed 64-bit value. It has 19 digits, hence column 19.
  EXPECT_EQ(error_of("9223372036854775808", read_i64),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  // 255 and 256 lie on either side of the limit of eight bits; the second is read as a u64 first
  // and then refused by the narrower check.
  EXPECT_EQ(read_unsigned<std::uint8_t>(parse("255"), "u8"), 255);
  EXPECT_EQ(error_of("256", [](const Value& v) { return read_unsigned<std::uint8_t>(v, "u8"); }),
            "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(error_of("\"x\"", read_bool), "invalid type: string \"x\", expected a boolean at line 1 column 3");
}

TEST(JsonWrite, CompactAndPrettyForms) {
  Object meta;
  // The second number is nanoseconds: 500000000 is half a second and is written as .500.
  meta["timestamp"] = Timestamp{1577836800, 500000000}.to_rfc3339();
  meta["version"] = "grub2-2.06-1,shim-15.8-1";
  meta["versions"] = nullptr;
  EXPECT_EQ(to_compact(meta),
            R"({"timestamp":"2020-01-01T00:00:00.500Z","version":"grub2-2.06-1,shim-15.8-1","versions":null})");

  // The map sorts its keys when it is built, so the order written here does not matter: BIOS, EFI,
  // a, b.
  std::map<std::string, int> unordered_input = {{"b", 2}, {"BIOS", 1}, {"EFI", 3}, {"a", 0}};
  Object state;
  state["installed"] = object_from_map(unordered_input, [](int v) { return Object(v); });
  state["pending"] = nullptr;
  state["static-configs"] = Object::object();
  state["list"] = Object::array({1, "t\x1f\"\xc3\xa9"});
  state["empty"] = Object::array();
  // Maps in byte order of the keys (capitals before small letters).
  EXPECT_EQ(to_compact(state),
            "{\"installed\":{\"BIOS\":1,\"EFI\":3,\"a\":0,\"b\":2},\"pending\":null,\"static-configs\":{},"
            "\"list\":[1,\"t\\u001f\\\"\xc3\xa9\"],\"empty\":[]}");
  // Members keep the order in which they were assigned, so `list` follows `static-configs`. Empty
  // containers stay on one line, and no newline ends the text.
  EXPECT_EQ(to_pretty(state),
            "{\n"
            "  \"installed\": {\n"
            "    \"BIOS\": 1,\n"
            "    \"EFI\": 3,\n"
            "    \"a\": 0,\n"
            "    \"b\": 2\n"
            "  },\n"
            "  \"pending\": null,\n"
            "  \"static-configs\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"t\\u001f\\\"\xc3\xa9\"\n"
            "  ],\n"
            "  \"empty\": []\n"
            "}");
}

TEST(JsonWrite, ReadBackGivesTheSameRecord) {
  Object o;
  // Holds what needs escaping (quotes, a backslash, a newline, a tab) and a three-byte UTF-8
  // character that does not.
  o["name"] = "a \"quoted\" \\ name\n\t\xe2\x9c\x93";
  o["rpm_evr"] = "0:1.0-1";
  const Module m = read_module(parse(to_compact(o)));
  // Compared with the literal and not only with the other form, since a name damaged alike in both
  // forms would still pass the check below.
  EXPECT_EQ(m.name, "a \"quoted\" \\ name\n\t\xe2\x9c\x93");
  EXPECT_EQ(read_module(parse(to_pretty(o))), m);
}

}  // namespace
}  // namespace malven::json
