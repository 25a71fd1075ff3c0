/*
 * Converts severity levels to and from their names through one table, in which a level's number
 * minus one is its index.
 */
#include "support/level.hpp"

#include <array>
#include <cctype>

namespace malven {

namespace {
constexpr std::array<std::string_view, 5> kNames = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
}

// Needs one of the five enumerators; any other number would index outside the table.
std::string_view level_name(Level level) { return kNames[static_cast<std::size_t>(level) - 1]; }

std::optional<Level> parse_level(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const auto name = kNames[i];
    if (name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size(); ++k) {
      // Only the input is raised to capitals, so the table must hold capitals.
      if (std::toupper(static_cast<unsigned char>(text[k])) != name[k]) {
        same = false;
        break;
      }
    }
    if (same) return static_cast<Level>(i + 1);
  }
  return std::nullopt;
}

}  // namespace malven
