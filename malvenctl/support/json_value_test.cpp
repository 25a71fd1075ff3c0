#include "support/json_value.hpp"

#include <gtest/gtest.h>

namespace malven::json {
namespace {

std::string error_of(std::string_view text) {
  try {
    parse(text);
  } catch (const Error& e) {
    return e.full();
  }
  return "<parsed>";
}

TEST(JsonParse, SyntaxErrorsNameLineAndColumn) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 8"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}\n{}", "trailing characters at line 2 column 1"},
      {"{\n  \"a\": 1,\n  x", "key must be a string at line 3 column 3"},
      {std::string(200, '['), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(JsonParse, ValuesAndPositions) {
  const Value v = parse(
      " {\"s\": \"caf\\u00e9 \\ud83d\\ude00 \\\"q\\\" \\/\\b\\f\\n\\r\\t\", \"u\": 18446744073709551615,"
      " \"i\": -9223372036854775808, \"big\": 18446744073709551616, \"f\": 1.5e1, \"n\": null,"
      " \"b\": [true, false], \"dup\": 1, \"dup\": 2, \"raw\": \"\xe2\x9c\x93\"}\n\t ");
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.members.size(), 10u);
  EXPECT_EQ(v.members[0].value.text, "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" /\b\f\n\r\t");
  EXPECT_EQ(v.members[1].value.kind, Value::Kind::Unsigned);
  EXPECT_EQ(v.members[1].value.unsigned_value, UINT64_MAX);
  EXPECT_EQ(v.members[2].value.kind, Value::Kind::Signed);
  EXPECT_EQ(v.members[2].value.signed_value, INT64_MIN);
  EXPECT_EQ(v.members[3].value.kind, Value::Kind::Float);
  EXPECT_EQ(v.members[4].value.kind, Value::Kind::Float);
  EXPECT_EQ(v.members[4].value.float_value, 15.0);
  EXPECT_TRUE(v.members[5].value.is_null());
  EXPECT_EQ(v.members[6].value.items.size(), 2u);
  // Repeated keys stay, in order; the records decide.
  EXPECT_EQ(v.members[7].key, "dup");
  EXPECT_EQ(v.members[8].key, "dup");
  EXPECT_EQ(v.members[9].value.text, "\xe2\x9c\x93");
  // Positions: just after the value.
  EXPECT_EQ(v.members[0].key_end.line, 1u);
  EXPECT_EQ(v.members[0].key_end.column, 5u);
  EXPECT_EQ(v.end.line, 1u);
}

}  // namespace
}  // namespace malven::json
