// A parsed JSON document that remembers where each value ends in the text,
// so that reading errors can say "at line L column C". Object members keep
// their order and their duplicates (records decide what a repeated key
// means). nlohmann-json tokenizes the text; this only builds the tree.
//
//   const json::Value doc = json::parse(text);   // throws malven::Error
//
// Syntax errors are the tokenizer's own texts, which name the place:
// "parse error at line 1, column 1: syntax error while parsing value -
// unexpected end of input; expected '[', '{', or a literal". Only white
// space may follow the document; documents nested more than 128 levels
// deep are refused.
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
  std::string text;                  // String: the decoded text; numbers: as written (integers in decimal)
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
