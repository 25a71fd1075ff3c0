/*
 * Turns a parsed JSON value into typed data, or throws an Error that carries a position in the
 * text. read_record walks an object or an array and hands each field's value to the caller's
 * reader, which can call the scalar readers here or read_record again. The scalar readers check
 * the kind before they use the value, and a wrong kind ends in fail_invalid_type, worded by
 * describe. Readers that ran before a failure have already written to their targets.
 */
#include "support/json_read.hpp"

#include <vector>

#include "support/quoting.hpp"

namespace malven::json {

namespace {

// The wording depends on the count: "expected `a`", "expected `a` or `b`", then "expected one of
// `a`, `b`, `c`".
std::string expected_fields(std::initializer_list<FieldReader> fields) {
  std::vector<std::string_view> names;
  for (const auto& f : fields) names.push_back(f.key);
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
  if (names.size() == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return value.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned:
    case Value::Kind::Signed: return fmt::format("integer `{}`", value.text);
    case Value::Kind::Float: return fmt::format("floating point `{}`", value.text);
    case Value::Kind::String: return "string " + quote(value.text);
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

void fail_invalid_type(const Value& value, std::string_view expecting) {
  throw error_at(value.end, fmt::format("invalid type: {}, expected {}", describe(value), expecting));
}

void fail_at(const Value& value, std::string_view message) { throw error_at(value.end, message); }

void fail_duplicate_key(const Member& member) {
  throw error_at(member.key_end, fmt::format("duplicate key {}", quote(member.key)));
}

void read_record(const Value& value, std::string_view expecting, std::initializer_list<FieldReader> fields,
                 UnknownKeys unknown) {
  std::vector<bool> seen(fields.size(), false);
  if (value.is_object()) {
    for (const auto& member : value.members) {
      // Counts along with the search, so that on a match it is the field's declaration position,
      // which is how `seen` is indexed.
      std::size_t index = 0;
      const FieldReader* field = nullptr;
      for (const auto& f : fields) {
        if (f.key == member.key) {
          field = &f;
          break;
        }
        ++index;
      }
      if (field == nullptr) {
        if (unknown == UnknownKeys::Refuse) {
          throw error_at(member.key_end, fmt::format("unknown field `{}`, {}", member.key, expected_fields(fields)));
        }
        // The value is not looked at, and an unknown key may even repeat.
        continue;
      }
      if (seen[index]) throw error_at(member.key_end, fmt::format("duplicate field `{}`", member.key));
      // Marked before the null check, so a null counts as given: `"pending":null,"pending":{}` is
      // a duplicate. A null for a required field still goes to its reader.
      seen[index] = true;
      if (!field->required && member.value.is_null()) continue;
      field->read(member.value);
    }
    std::size_t index = 0;
    for (const auto& f : fields) {
      if (f.required && !seen[index]) throw error_at(value.end, fmt::format("missing field `{}`", f.key));
      ++index;
    }
    return;
  }
  if (value.is_array()) {
    const std::size_t want = fields.size();
    std::size_t index = 0;
    for (const auto& f : fields) {
      // An optional field needs its place in an array too; a null there leaves it absent. With two
      // fields, ["a"] has its first item read and then fails at index 1 with "invalid length 1".
      if (index >= value.items.size()) {
        throw error_at(value.end, fmt::format("invalid length {}, expected {} with {} element{}", value.items.size(),
                                              expecting, want, want == 1 ? "" : "s"));
      }
      const Value& item = value.items[index];
      if (f.required || !item.is_null()) f.read(item);
      ++index;
    }
    if (value.items.size() > want) {
      // With two fields, ["a","1","x"] has its second item end at column 8, so the error names
      // column 9, the comma. With no fields there is no such item, and the end of the array serves
      // instead.
      Position where = want == 0 ? value.end : value.items[want - 1].end;
      ++where.column;
      throw error_at(where, "trailing characters");
    }
    return;
  }
  fail_invalid_type(value, expecting);
}

std::string read_string(const Value& value) {
  if (!value.is_string()) fail_invalid_type(value, "a string");
  return value.text;
}

std::string read_text_without_nul(const Value& value, std::string_view what) {
  std::string text = read_string(value);
  if (text.find('\0') != std::string::npos) {
    fail_at(value, fmt::format("invalid {} {}, expected a text without NUL", what, quote(text)));
  }
  return text;
}

bool read_bool(const Value& value) {
  if (value.kind != Value::Kind::Bool) fail_invalid_type(value, "a boolean");
  return value.boolean;
}

std::uint64_t read_u64(const Value& value) {
  if (value.kind == Value::Kind::Unsigned) return value.unsigned_value;
  // The parser marks only negative numbers as Signed, so none of them can fit.
  if (value.kind == Value::Kind::Signed) {
    fail_at(value, fmt::format("invalid value: integer `{}`, expected u64", value.text));
  }
  fail_invalid_type(value, "u64");
}

std::int64_t read_i64(const Value& value) {
  if (value.kind == Value::Kind::Signed) return value.signed_value;
  if (value.kind == Value::Kind::Unsigned) {
    // Numbers from zero up arrive as Unsigned, hence the range check: 9223372036854775807 passes,
    // 9223372036854775808 does not.
    if (value.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail_at(value, fmt::format("invalid value: integer `{}`, expected i64", value.text));
    }
    return static_cast<std::int64_t>(value.unsigned_value);
  }
  fail_invalid_type(value, "i64");
}

Timestamp read_timestamp(const Value& value) {
  if (!value.is_string()) fail_invalid_type(value, "an RFC 3339 formatted date and time string");
  try {
    return Timestamp::parse_rfc3339(value.text);
  } catch (const Error& e) {
    // The timestamp parser knows only the string, so its message is thrown again with the value's
    // position added.
    fail_at(value, e.full());
  }
}

Timestamp read_naive_timestamp(const Value& value) {
  if (!value.is_string()) fail_invalid_type(value, "a formatted date and time string");
  try {
    return Timestamp::parse_naive_utc(value.text);
  } catch (const Error& e) {
    fail_at(value, e.full());
  }
}

}  // namespace malven::json
