#include "support/json_value.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/utf8.hpp"

namespace malven::json {

namespace {

// Deeper documents are refused: the records that read them recurse once per
// level, and nothing this program reads nests more than a few levels.
constexpr std::size_t kMaxDepth = 128;

// A read-only iterator over the text that counts how far the tokenizer has
// read, so that each value can be given its position in the text.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, std::size_t* consumed) : at_(at), consumed_(consumed) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    if (consumed_ != nullptr) ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// Builds the document from the tokenizer's events. Containers being filled
// wait on a stack and go into their parent when they end.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Builder(std::string_view text, const std::size_t* consumed) : text_(text), consumed_(consumed) {}

  Value take() { return std::move(root_); }

  bool null() override {
    Value v;
    v.kind = Value::Kind::Null;
    return add(std::move(v), consumed());
  }

  bool boolean(bool b) override {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return add(std::move(v), consumed());
  }

  bool number_integer(number_integer_t n) override {
    Value v;
    if (n < 0) {
      v.kind = Value::Kind::Signed;
      v.signed_value = n;
    } else {
      v.kind = Value::Kind::Unsigned;
      v.unsigned_value = static_cast<std::uint64_t>(n);
    }
    v.text = std::to_string(n);
    return add(std::move(v), number_end());
  }

  bool number_unsigned(number_unsigned_t n) override {
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.unsigned_value = n;
    v.text = std::to_string(n);
    return add(std::move(v), number_end());
  }

  bool number_float(number_float_t f, const string_t& written) override {
    Value v;
    v.kind = Value::Kind::Float;
    v.float_value = f;
    v.text = written;
    return add(std::move(v), number_end());
  }

  bool string(string_t& s) override {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(s);
    return add(std::move(v), consumed());
  }

  bool binary(binary_t&) override { return false; }  // not part of JSON text

  bool start_object(std::size_t) override { return open(Value::Kind::Object); }

  bool key(string_t& k) override {
    Member m;
    m.key = std::move(k);
    m.key_end = position_at(consumed());
    open_.back().members.push_back(std::move(m));
    return true;
  }

  bool end_object() override { return close(); }

  bool start_array(std::size_t) override { return open(Value::Kind::Array); }

  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    // The tokenizer's own text, without its catalogue number in brackets;
    // the input it quotes may hold bytes that are not UTF-8.
    std::string message = utf8::to_lossy(e.what());
    if (message.starts_with('[')) {
      const auto close_bracket = message.find("] ");
      if (close_bracket != std::string::npos) message.erase(0, close_bracket + 2);
    }
    if (message.find("at line ") == std::string::npos) {
      throw error_at(position_at(std::min(position, text_.size())), message);
    }
    throw Error(std::move(message));
  }

 private:
  std::size_t consumed() const { return *consumed_; }

  // The tokenizer reads one byte past a number to see where it ends (unless
  // the text ends there); that byte belongs to what follows.
  std::size_t number_end() const {
    std::size_t end = consumed();
    if (end > 0 && end <= text_.size()) {
      const char last = text_[end - 1];
      if (last == ' ' || last == '\t' || last == '\n' || last == '\r' || last == ',' || last == ']' || last == '}') {
        --end;
      }
    }
    return end;
  }

  // Line and column just after the first `offset` bytes. Offsets only grow
  // while a document is read, so the scan picks up where it stopped.
  Position position_at(std::size_t offset) {
    while (scanned_ < offset && scanned_ < text_.size()) {
      if (text_[scanned_] == '\n') {
        ++here_.line;
        here_.column = 0;
      } else {
        ++here_.column;
      }
      ++scanned_;
    }
    return here_;
  }

  bool open(Value::Kind kind) {
    if (open_.size() >= kMaxDepth) throw error_at(position_at(consumed()), "recursion limit exceeded");
    Value v;
    v.kind = kind;
    open_.push_back(std::move(v));
    return true;
  }

  bool close() {
    Value done = std::move(open_.back());
    open_.pop_back();
    return add(std::move(done), consumed());
  }

  bool add(Value v, std::size_t end) {
    v.end = position_at(end);
    if (open_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& parent = open_.back();
    if (parent.kind == Value::Kind::Array) {
      parent.items.push_back(std::move(v));
    } else {
      parent.members.back().value = std::move(v);
    }
    return true;
  }

  std::string_view text_;
  const std::size_t* consumed_;
  std::size_t scanned_ = 0;
  Position here_;
  std::vector<Value> open_;
  Value root_;
};

}  // namespace

Value parse(std::string_view text) {
  // The tokenizer takes a NUL byte for the end of the input, so that a
  // document followed by a NUL and anything at all would pass. JSON text
  // never holds one.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = text.substr(0, nul);
    const std::size_t line_start = before.rfind('\n');
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t column = nul - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    throw Error(
        fmt::format("parse error at line {}, column {}: a NUL byte, which JSON text never holds", line, column));
  }
  std::size_t consumed = 0;
  Builder builder(text, &consumed);
  const CountingIterator first(text.data(), &consumed);
  const CountingIterator last(text.data() + text.size(), nullptr);
  // Strict: only white space may follow the document.
  nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  return builder.take();
}

Error error_at(Position where, std::string_view message) {
  return Error(fmt::format("{} at line {} column {}", message, where.line, where.column));
}

}  // namespace malven::json
