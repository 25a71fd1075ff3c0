// A parsed JSON document that remembers where each value ends in the text,
// so that reading errors can say "at line L column C". Object members keep
// their order and their duplicates (records decide what a repeated key
// means).
//
//   const json::Value doc = json::parse(text);   // throws malven::Error
//
// Syntax errors read like "EOF while parsing a value at line 1 column 0",
// "expected `,` or `}` at line 3 column 5", "trailing characters at line 1
// column 3". Only white space may follow the document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace malven::json {

// Line (from 1) and column (bytes consumed on that line, from 0).
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
};

struct Member;

class Value {
 public:
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // Unsigned: a non-negative integer
  std::int64_t signed_value = 0;     // Signed: a negative integer
  double float_value = 0;            // Float, and integers too large for 64 bits
  std::string text;                  // String: the decoded text; numbers: as written
  std::vector<Value> items;          // Array
  std::vector<Member> members;       // Object, in document order
  Position end;                      // just after the value's last byte

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
};

struct Member {
  std::string key;
  Position key_end;  // just after the key's closing quote
  Value value;
};

// Parses one JSON document; anything but white space after it is an error.
Value parse(std::string_view text);

// An error located at `where`: "<message> at line L column C".
Error error_at(Position where, std::string_view message);

}  // namespace malven::json
