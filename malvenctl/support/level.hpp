// Severity levels shared by the logger and the structured-event facade.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace malven {

// Ordered from most to least severe; the numbers are the usual scale
// (Error 1 ... Trace 5).
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// Parses a level name, case-insensitively ("warn", "TRACE", ...).
std::optional<Level> parse_level(std::string_view text);

}  // namespace malven
