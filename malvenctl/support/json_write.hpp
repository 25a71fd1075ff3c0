// Writing records as JSON. Records build an ordered JSON object (members in
// field order, optional members as null, never left out) and turn it into
// text in the compact form (no white space) or the pretty form (two-blank
// indentation, no final line feed).
//
//   json::Object o;
//   o["timestamp"] = m.timestamp.to_rfc3339();
//   o["version"] = m.version;
//   o["versions"] = nullptr;               // absent optional: null
//   std::string text = json::to_compact(o);
//
// Maps are written from std::map<std::string, T>, whose order is the byte
// order of the keys: json::object_from_map(map, write_item).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace malven::json {

using Object = nlohmann::ordered_json;

std::string to_compact(const Object& value);
std::string to_pretty(const Object& value);

// JSON text for a terminal: DEL and the C1 controls (U+0080-U+009F), which
// the writer leaves as they are, become \u escapes. A JSON reader reads the
// same values; control characters below U+0020 are escaped by the writer.
std::string for_terminal(std::string_view text);

template <class T, class F>
Object object_from_map(const std::map<std::string, T>& map, F&& write_item) {
  Object out = Object::object();
  for (const auto& [key, item] : map) out[key] = write_item(item);
  return out;
}

}  // namespace malven::json
