#include "support/json_value.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace malven::json {

namespace {

constexpr int kMaxDepth = 128;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Value document() {
    Value v = value(0);
    skip_white_space();
    if (!at_end()) fail("trailing characters");
    return v;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void advance() {
    if (text_[pos_] == '\n') {
      ++here_.line;
      here_.column = 0;
    } else {
      ++here_.column;
    }
    ++pos_;
  }

  // Errors point at the offending byte (counted as consumed), or at the
  // end of the text.
  [[noreturn]] void fail(std::string_view message) const {
    Position where = here_;
    if (!at_end()) {
      if (text_[pos_] == '\n') {
        ++where.line;
        where.column = 0;
      } else {
        ++where.column;
      }
    }
    throw error_at(where, message);
  }

  void skip_white_space() {
    while (!at_end()) {
      const char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      advance();
    }
  }

  Value value(int depth) {
    skip_white_space();
    if (at_end()) fail("EOF while parsing a value");
    Value v;
    switch (peek()) {
      case 'n':
        ident("null");
        v.kind = Value::Kind::Null;
        break;
      case 't':
        ident("true");
        v.kind = Value::Kind::Bool;
        v.boolean = true;
        break;
      case 'f':
        ident("false");
        v.kind = Value::Kind::Bool;
        v.boolean = false;
        break;
      case '"':
        v.kind = Value::Kind::String;
        v.text = string();
        break;
      case '[':
        if (depth >= kMaxDepth) fail("recursion limit exceeded");
        array(v, depth + 1);
        break;
      case '{':
        if (depth >= kMaxDepth) fail("recursion limit exceeded");
        object(v, depth + 1);
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          number(v);
          break;
        }
        fail("expected value");
    }
    v.end = here_;
    return v;
  }

  void ident(std::string_view word) {
    for (char expected : word) {
      if (at_end()) fail("EOF while parsing a value");
      if (peek() != expected) fail("expected ident");
      advance();
    }
  }

  void array(Value& v, int depth) {
    v.kind = Value::Kind::Array;
    advance();  // [
    skip_white_space();
    if (!at_end() && peek() == ']') {
      advance();
      return;
    }
    for (;;) {
      v.items.push_back(value(depth));
      skip_white_space();
      if (at_end()) fail("EOF while parsing a list");
      if (peek() == ',') {
        advance();
        skip_white_space();
        if (!at_end() && peek() == ']') fail("trailing comma");
        continue;
      }
      if (peek() == ']') {
        advance();
        return;
      }
      fail("expected `,` or `]`");
    }
  }

  void object(Value& v, int depth) {
    v.kind = Value::Kind::Object;
    advance();  // {
    skip_white_space();
    if (!at_end() && peek() == '}') {
      advance();
      return;
    }
    for (;;) {
      skip_white_space();
      if (at_end()) fail("EOF while parsing an object");
      if (peek() != '"') fail("key must be a string");
      Member m;
      m.key = string();
      m.key_end = here_;
      skip_white_space();
      if (at_end()) fail("EOF while parsing an object");
      if (peek() != ':') fail("expected `:`");
      advance();
      m.value = value(depth);
      v.members.push_back(std::move(m));
      skip_white_space();
      if (at_end()) fail("EOF while parsing an object");
      if (peek() == ',') {
        advance();
        skip_white_space();
        if (!at_end() && peek() == '}') fail("trailing comma");
        continue;
      }
      if (peek() == '}') {
        advance();
        return;
      }
      fail("expected `,` or `}`");
    }
  }

  unsigned hex4() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fail("EOF while parsing a string");
      const char c = peek();
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("invalid escape");
      }
      value = value * 16 + digit;
      advance();
    }
    return value;
  }

  std::string string() {
    advance();  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) fail("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return out;
      }
      if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        advance();
        escape(out);
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        advance();
        continue;
      }
      const auto d = utf8::decode_one(text_.substr(pos_));
      if (d.length == 0) fail("invalid unicode code point");
      out.append(text_.substr(pos_, d.length));
      for (std::size_t k = 0; k < d.length; ++k) advance();
    }
  }

  void escape(std::string& out) {
    if (at_end()) fail("EOF while parsing a string");
    const char c = peek();
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        advance();
        char32_t cp = hex4();
        if (cp >= 0xdc00 && cp <= 0xdfff) fail("lone trailing surrogate in hex escape");
        if (cp >= 0xd800 && cp <= 0xdbff) {
          if (at_end()) fail("EOF while parsing a string");
          if (peek() != '\\') fail("lone leading surrogate in hex escape");
          advance();
          if (at_end()) fail("EOF while parsing a string");
          if (peek() != 'u') fail("lone leading surrogate in hex escape");
          advance();
          const unsigned low = hex4();
          if (low < 0xdc00 || low > 0xdfff) fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        }
        utf8::append(out, cp);
        return;
      }
      default:
        fail("invalid escape");
    }
    advance();
  }

  void digits_required() {
    if (at_end()) fail("EOF while parsing a value");
    if (peek() < '0' || peek() > '9') fail("invalid number");
    while (!at_end() && peek() >= '0' && peek() <= '9') advance();
  }

  void number(Value& v) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) advance();
    if (at_end()) fail("EOF while parsing a value");
    if (peek() == '0') {
      advance();
      if (!at_end() && peek() >= '0' && peek() <= '9') fail("invalid number");
    } else {
      digits_required();
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      advance();
      digits_required();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      digits_required();
    }
    v.text = std::string(text_.substr(start, pos_ - start));
    const char* first = v.text.data();
    const char* last = first + v.text.size();
    if (integral && !negative) {
      if (std::from_chars(first, last, v.unsigned_value).ec == std::errc{}) {
        v.kind = Value::Kind::Unsigned;
        return;
      }
    } else if (integral) {
      if (std::from_chars(first, last, v.signed_value).ec == std::errc{}) {
        v.kind = Value::Kind::Signed;
        return;
      }
    }
    v.kind = Value::Kind::Float;
    v.float_value = std::strtod(v.text.c_str(), nullptr);
    if (std::isinf(v.float_value)) fail("number out of range");
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  Position here_;
};

}  // namespace

Value parse(std::string_view text) { return Parser(text).document(); }

Error error_at(Position where, std::string_view message) {
  return Error(fmt::format("{} at line {} column {}", message, where.line, where.column));
}

}  // namespace malven::json
