/*
 * Checks json::parse from three sides: the exact text of its errors, the values it decodes, and
 * the place where each value and key ends. The error table goes through error_of, which turns
 * success and failure alike into one string to compare. The position table writes each end as
 * "line:column", so that a whole document is compared as a list of short strings. Columns count
 * bytes from the start of the line, and expected values must be counted that way when a row is
 * added.
 */
#include "support/json_value.hpp"

#include <gtest/gtest.h>

namespace malven::json {
namespace {

// Gives the full error text, or "<parsed>" when the text is accepted. No expected message has that
// form, so input that is wrongly accepted shows up as a plain mismatch.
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
  // The two fragments shared by many rows; a row that fails while reading a key, an array or a
  // separator spells out its own context instead.
  const std::string value = "syntax error while parsing value - ";
  const std::string no_value = "unexpected end of input; expected '[', '{', or a literal";
  // A wrong token is reported at its last byte: in {"a":1 "b":2} the string "b" fills columns 8 to
  // 10 and the error says 10. The last row has 200 open brackets and is refused at column 129, the
  // first bracket beyond the limit of 128 levels. Overflow and depth errors use the shorter "at
  // line L column C" form, and 1e999 gives column 5, its own length.
  const Case cases[] = {
      {"", "parse error at line 1, column 1: " + value + no_value},
      {"   \n ", "parse error at line 2, column 2: " + value + no_value},
      {"x", "parse error at line 1, column 1: " + value + "invalid literal; last read: 'x'"},
      {"{",
       "parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; "
       "expected string literal"},
      {"[1",
       "parse error at line 1, column 3: syntax error while parsing array - unexpected end of input; "
       "expected ']'"},
      {"\"abc", "parse error at line 1, column 5: " + value +
                    "invalid string: missing closing quote; last read: "
                    "'\"abc'"},
      {"[1,]", "parse error at line 1, column 4: " + value + "unexpected ']'; expected '[', '{', or a literal"},
      {"{\"a\":1,}",
       "parse error at line 1, column 8: syntax error while parsing object key - unexpected '}'; "
       "expected string literal"},
      {"{\"a\" 1}",
       "parse error at line 1, column 6: syntax error while parsing object separator - unexpected "
       "number literal; expected ':'"},
      {"[1 2]",
       "parse error at line 1, column 4: syntax error while parsing array - unexpected number literal; "
       "expected ']'"},
      {"{\"a\":1 \"b\":2}",
       "parse error at line 1, column 10: syntax error while parsing object - unexpected "
       "string literal; expected '}'"},
      {"{1:2}",
       "parse error at line 1, column 2: syntax error while parsing object key - unexpected number "
       "literal; expected string literal"},
      {"tru", "parse error at line 1, column 4: " + value + "invalid literal; last read: 'tru'"},
      {"trux", "parse error at line 1, column 4: " + value + "invalid literal; last read: 'trux'"},
      {"01", "parse error at line 1, column 2: " + value + "unexpected number literal; expected end of input"},
      {"-", "parse error at line 1, column 2: " + value + "invalid number; expected digit after '-'; last read: '-'"},
      {"-a", "parse error at line 1, column 2: " + value +
                 "invalid number; expected digit after '-'; last read: "
                 "'-a'"},
      {"1.", "parse error at line 1, column 3: " + value +
                 "invalid number; expected digit after '.'; last read: "
                 "'1.'"},
      {"1e", "parse error at line 1, column 3: " + value +
                 "invalid number; expected '+', '-', or digit after "
                 "exponent; last read: '1e'"},
      {"1e999", "number overflow parsing '1e999' at line 1 column 5"},
      {"\"\\x\"", "parse error at line 1, column 3: " + value +
                      "invalid string: forbidden character after "
                      "backslash; last read: '\"\\x'"},
      {"\"\\u12g4\"", "parse error at line 1, column 6: " + value +
                          "invalid string: '\\u' must be followed by 4 "
                          "hex digits; last read: '\"\\u12g'"},
      {"\"a\nb\"", "parse error at line 2, column 0: " + value +
                       "invalid string: control character U+000A (LF) "
                       "must be escaped to \\u000A or \\n; last read: '\"a<U+000A>'"},
      // The byte that is not UTF-8 is shown as U+FFFD: the message stays text.
      {"\"\xff\"", "parse error at line 1, column 2: " + value +
                       "invalid string: ill-formed UTF-8 byte; last read: "
                       "'\"\xef\xbf\xbd'"},
      {"\"\\ud800\"", "parse error at line 1, column 8: " + value +
                          "invalid string: surrogate U+D800..U+DBFF must "
                          "be followed by U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
      {"\"\\udc00\"", "parse error at line 1, column 7: " + value +
                          "invalid string: surrogate U+DC00..U+DFFF must "
                          "follow U+D800..U+DBFF; last read: '\"\\udc00'"},
      {"{} {}", "parse error at line 1, column 4: " + value + "unexpected '{'; expected end of input"},
      {"{}\n{}", "parse error at line 2, column 1: " + value + "unexpected '{'; expected end of input"},
      {"{\n  \"a\": 1,\n  x",
       "parse error at line 3, column 3: syntax error while parsing object key - invalid "
       "literal; last read: '1,<U+000A>  x'; expected string literal"},
      {std::string(200, '['), "recursion limit exceeded at line 1 column 129"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the input is
  // printed to tell them apart.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(JsonParse, ValuesAndPositions) {
  // One document holds each kind of value, with integers at and just beyond the 64-bit limits. The
  // blank before the brace shifts the columns of the first line by one, and the white space at the
  // end must be accepted without moving the end of the object.
  const Value v = parse(
      " {\"s\": \"caf\\u00e9 \\ud83d\\ude00 \\\"q\\\" \\/\\b\\f\\n\\r\\t\", \"u\": 18446744073709551615,"
      " \"i\": -9223372036854775808, \"big\": 18446744073709551616, \"f\": 1.5e1, \"n\": null,"
      " \"b\": [true, false], \"dup\": 1, \"dup\": 2, \"raw\": \"\xe2\x9c\x93\"}\n\t ");
  ASSERT_TRUE(v.is_object());
  // This must stop the test on failure, because the lines below index members up to 9.
  ASSERT_EQ(v.members.size(), 10u);
  EXPECT_EQ(v.members[0].value.text, "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" /\b\f\n\r\t");
  EXPECT_EQ(v.members[1].value.kind, Value::Kind::Unsigned);
  // The largest integer that still fits in 64 unsigned bits; one more, in member 3, must come back
  // as Float instead of wrapping to 0.
  EXPECT_EQ(v.members[1].value.unsigned_value, UINT64_MAX);
  EXPECT_EQ(v.members[2].value.kind, Value::Kind::Signed);
  // The lowest 64-bit integer, which has no positive counterpart, so a reader that negated a
  // signed magnitude would go wrong here.
  EXPECT_EQ(v.members[2].value.signed_value, INT64_MIN);
  EXPECT_EQ(v.members[3].value.kind, Value::Kind::Float);
  EXPECT_EQ(v.members[4].value.kind, Value::Kind::Float);
  // 15 is exact in binary floating point, so comparing without a tolerance is sound.
  EXPECT_EQ(v.members[4].value.float_value, 15.0);
  EXPECT_TRUE(v.members[5].value.is_null());
  EXPECT_EQ(v.members[6].value.items.size(), 2u);
  // Repeated keys stay, in order; the records decide.
  EXPECT_EQ(v.members[7].key, "dup");
  EXPECT_EQ(v.members[8].key, "dup");
  // Characters written directly as UTF-8 pass through unchanged.
  EXPECT_EQ(v.members[9].value.text, "\xe2\x9c\x93");
  // Positions: just after the value.
  EXPECT_EQ(v.members[0].key_end.line, 1u);
  // Blank, brace and the three bytes of "s" with its quotes make five.
  EXPECT_EQ(v.members[0].key_end.column, 5u);
  EXPECT_EQ(v.end.line, 1u);
}

// Every value ends just after its last byte, whatever follows it: the
// tokenizer reads one byte past a number, which must not count.
TEST(JsonParse, EveryValueEndsJustAfterItsLastByte) {
  struct Case {
    std::string text;
    // line:column of the end of each item of the top-level array, then of
    // the array itself
    std::vector<std::string> ends;
  };
  // In the first row 333 ends at 1:10 although the next byte is a line feed, which would give 2:0
  // if it were counted. The third row mixes tabs, a carriage return and empty lines between
  // values. In the last row the integers too large for 64 bits need their ends right as well: the
  // first has 20 digits after the bracket and ends at 1:21.
  const Case cases[] = {
      {"[1,22 ,333\n]", {"1:2", "1:5", "1:10", "2:1"}},
      {"[1]", {"1:2", "1:3"}},
      {"[\n -7\t,\r\n1.5e3\n\n,\"x\"  ,null,true,false ]", {"2:3", "3:5", "5:4", "5:11", "5:16", "5:22", "5:24"}},
      {"[{\"a\":1},[2 ],{}\n,[]]", {"1:8", "1:13", "1:16", "2:3", "2:4"}},
      {"[18446744073709551616, -9223372036854775809, 0]", {"1:21", "1:43", "1:46", "1:47"}},
  };
  auto at = [](Position p) { return std::to_string(p.line) + ":" + std::to_string(p.column); };
  for (const auto& c : cases) {
    const Value v = parse(c.text);
    std::vector<std::string> got;
    for (const auto& item : v.items) got.push_back(at(item.end));
    // The end of the array goes last, matching the order of the expected list.
    got.push_back(at(v.end));
    // Comparing whole lists also catches a missing or extra item.
    EXPECT_EQ(got, c.ends) << c.text;
  }
  // A number that ends the text, and keys.
  EXPECT_EQ(at(parse("  42").end), "1:4");
  const Value o = parse("{\"k\" :\n 5 , \"long key\":{\"x\":[]}}");
  // The key ends at its closing quote, before the blank and the colon.
  EXPECT_EQ(at(o.members[0].key_end), "1:4");
  EXPECT_EQ(at(o.members[0].value.end), "2:2");
  EXPECT_EQ(at(o.members[1].key_end), "2:15");
  // The empty array inside the nested object ends at 2:23; the two closing braces take columns 24
  // and 25, which gives the end of the document below.
  EXPECT_EQ(at(o.members[1].value.members[0].value.end), "2:23");
  EXPECT_EQ(at(o.end), "2:25");
}

}  // namespace
}  // namespace malven::json
