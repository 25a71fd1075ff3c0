// The levelled logger of malvenctl: one line per record on standard error,
//   [WARN  malvend::efi] message
// with the level and the target in square brackets before the message.
//
// Every record of the program has the target "malvend" or one below it
// ("malvend::efi"). The program entry installs the logger once, after the
// command line is parsed, from the -v count and two environment variables:
//   MALVEND_LOG        extra filter directives, comma-separated:
//                      "level", "target", "target=level" ("off" allowed);
//                      the most specific target wins
//   MALVEND_LOG_STYLE  "auto" (colour when standard error is a terminal),
//                      "always" or "never"
// Before it is installed, and for records that no directive lets through,
// nothing is written.
//
//   malven::log_warn("malvend::efi", "Skipping {}: {}", quote(path), e.what());
//   if (malven::log_enabled(Level::Debug, "malvend")) { ...costly... }
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/level.hpp"

namespace malven {

class Logger {
 public:
  struct Directive {
    std::string target;          // empty: every target
    std::optional<Level> level;  // nullopt: off
  };
  enum class Style { Auto, Always, Never };
  using Writer = std::function<void(std::string_view line)>;

  // Level of target "malvend" for a -v count: 0 Warn, 1 Info, 2 Debug, 3 or
  // more Trace.
  static Level level_for_verbosity(unsigned verbosity);

  // The logger of the program: directives from `filter` (MALVEND_LOG, may
  // be null), then "malvend" at the level of `verbosity` (replacing any
  // directive for exactly "malvend"); style from `style` (MALVEND_LOG_STYLE,
  // may be null); lines written to standard error. Invalid directives are
  // reported on standard error and ignored.
  static Logger from_settings(unsigned verbosity, const char* filter, const char* style);

  Logger(std::vector<Directive> directives, bool colour, Writer writer);

  bool enabled(Level level, std::string_view target) const;
  // The line for a record, with its final line feed.
  std::string format(Level level, std::string_view target, std::string_view message) const;
  void log(Level level, std::string_view target, std::string_view message) const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
  bool colour_;
  Writer writer_;
};

// Parses filter directives ("warn,malvend::efi=trace"). Invalid entries are
// left out and described in `problems`.
std::vector<Logger::Directive> parse_log_directives(std::string_view text,
                                                    std::vector<std::string>* problems = nullptr);

// Installs the process-wide logger (once, at start-up; tests may replace it).
void install_logger(Logger logger);
// Removes it again (tests).
void uninstall_logger();

bool log_enabled(Level level, std::string_view target);
void log_message(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log_at(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!log_enabled(level, target)) return;
  log_message(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void log_error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace malven
