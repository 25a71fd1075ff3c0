#include "support/json_write.hpp"

namespace malven::json {

// Texts that are not valid UTF-8 (which a record should never hold) are
// written with U+FFFD instead of failing: writing a record cannot fail.
std::string to_compact(const Object& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_pretty(const Object& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace malven::json
