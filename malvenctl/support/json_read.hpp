// Reading records out of a parsed JSON document, with the error texts the
// state file, the update metadata and the tool outputs are judged by:
//
//   missing field `version` at line 1 column 30
//   unknown field `extra`, expected one of `installed`, `pending`, `static-configs` at ...
//   duplicate field `name` at line 1 column 20
//   duplicate key "EFI" at line 1 column 40
//   invalid version "1\0", expected a text without NUL at line 1 column 52
//   invalid type: string "x", expected struct ContentMetadata at line 1 column 3
//   invalid length 1, expected struct Module with 2 elements at line 1 column 9
//
// A record is an object; it may also be given as an array of its fields in
// declaration order. Optional members that are missing or null are absent
// (their reader is not called). Example:
//
//   Module read_module(const json::Value& v) {
//     Module m;
//     json::read_record(v, "struct Module", {
//         {"name", json::kRequired, [&](const json::Value& x) { m.name = json::read_string(x); }},
//         {"rpm_evr", json::kRequired, [&](const json::Value& x) { m.rpm_evr = json::read_string(x); }},
//     });
//     return m;
//   }
//   auto modules = json::read_seq(doc, read_module);       // "a sequence"
//   auto map = json::read_map(doc, read_installed);        // each key once
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "support/json_value.hpp"
#include "support/timestamp.hpp"

namespace malven::json {

inline constexpr bool kRequired = true;
inline constexpr bool kOptional = false;

struct FieldReader {
  std::string_view key;
  bool required;
  std::function<void(const Value&)> read;
};

enum class UnknownKeys { Skip, Refuse };

// Reads a record named `expecting` (as it appears in type errors, e.g.
// "struct SavedState"). Members are handed to their readers in document
// order; a key given twice fails with "duplicate field"; unknown keys are
// skipped or refused; after the object, the first missing required field
// in declaration order fails with "missing field".
void read_record(const Value& value, std::string_view expecting, std::initializer_list<FieldReader> fields,
                 UnknownKeys unknown = UnknownKeys::Skip);

// "invalid type: <what value is>, expected <expecting>" at the value.
[[noreturn]] void fail_invalid_type(const Value& value, std::string_view expecting);
// "<message>" at the value (for errors of a field's own reader).
[[noreturn]] void fail_at(const Value& value, std::string_view message);
// "duplicate key "<key>"" at the repeated key of a map.
[[noreturn]] void fail_duplicate_key(const Member& member);

// How a value is named in "invalid type" errors: `string "x"`,
// "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map",
// "sequence".
std::string describe(const Value& value);

std::string read_string(const Value& value);
// A string without NUL, for texts that are compared, shown and passed on
// (a version): "invalid <what> "<text>", expected a text without NUL".
std::string read_text_without_nul(const Value& value, std::string_view what);
bool read_bool(const Value& value);
std::uint64_t read_u64(const Value& value);
std::int64_t read_i64(const Value& value);

// An unsigned integer that must fit `T` ("invalid value: integer `300`,
// expected u8" otherwise).
template <std::unsigned_integral T>
T read_unsigned(const Value& value, std::string_view type_name) {
  const std::uint64_t v = read_u64(value);
  if (v > std::numeric_limits<T>::max()) {
    fail_at(value, fmt::format("invalid value: integer `{}`, expected {}", v, type_name));
  }
  return static_cast<T>(v);
}

// An RFC 3339 date-time with any offset, converted to UTC; parser errors
// are reported at the value.
Timestamp read_timestamp(const Value& value);
// A date-time without offset ("2020-01-01T00:00:00"), taken as UTC.
Timestamp read_naive_timestamp(const Value& value);

template <class F>
auto read_seq(const Value& value, F&& read_item) -> std::vector<std::invoke_result_t<F&, const Value&>> {
  if (!value.is_array()) fail_invalid_type(value, "a sequence");
  std::vector<std::invoke_result_t<F&, const Value&>> out;
  out.reserve(value.items.size());
  for (const auto& item : value.items) out.push_back(read_item(item));
  return out;
}

// A map keyed by text, in byte order of the keys. A key given twice is
// refused, as a field given twice is: which of the two was meant cannot be
// told, and keeping one would silently drop the other.
template <class F>
auto read_map(const Value& value, F&& read_item) -> std::map<std::string, std::invoke_result_t<F&, const Value&>> {
  if (!value.is_object()) fail_invalid_type(value, "a map");
  std::map<std::string, std::invoke_result_t<F&, const Value&>> out;
  for (const auto& m : value.members) {
    if (out.contains(m.key)) fail_duplicate_key(m);
    out.emplace(m.key, read_item(m.value));
  }
  return out;
}

}  // namespace malven::json
