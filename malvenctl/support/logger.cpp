/*
 * Decides which log records pass, lays each out as one line and hands it to a writer.
 * from_settings turns the verbosity count, filter text and style into a list of directives and a
 * colour choice; enabled searches that list for each record. install_logger stores a logger in the
 * one process-wide pointer that log_enabled and log_message consult. While that pointer is null,
 * records are dropped.
 */
#include "support/logger.hpp"

#include <unistd.h>

#include <cctype>
#include <memory>

#include "support/os/write_all.hpp"
#include "support/quoting.hpp"

namespace malven {

namespace {

// Null until install_logger runs and again after uninstall_logger; both readers below test for
// that.
std::unique_ptr<Logger> installed;

// Nowhere is left to report a failed log write.
void write_stderr(std::string_view line) { write_all_best_effort(STDERR_FILENO, line); }

// Strips blanks and tabs only. The result is a view into the caller's text and lives no longer
// than it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A name covers itself and whatever lies below it: "malvend" matches "malvend::efi" but not
// "malvendx", because the rest must start with "::". The empty name matches every target.
bool target_matches(std::string_view name, std::string_view target) {
  if (name.empty()) return true;
  if (target.size() < name.size() || target.compare(0, name.size(), name) != 0) return false;
  return target.size() == name.size() || target.substr(name.size()).starts_with("::");
}

// Accepts a level name or "off"; false for anything else.
bool parse_level_or_off(std::string_view text, std::optional<Level>& out) {
  if (text.size() == 3 && std::tolower(static_cast<unsigned char>(text[0])) == 'o' &&
      std::tolower(static_cast<unsigned char>(text[1])) == 'f' &&
      std::tolower(static_cast<unsigned char>(text[2])) == 'f') {
    // "off" is a success with an empty level, so callers must look at the return value, not at the
    // level, to tell it from an invalid word.
    out = std::nullopt;
    return true;
  }
  const auto level = parse_level(text);
  if (!level) return false;
  out = level;
  return true;
}

std::string_view colour_of(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[36m";
  }
  return "";
}

}  // namespace

// Splits at commas and keeps the order of the entries, which decides between equal targets later.
// A null `problems` drops the descriptions but not the checks.
std::vector<Logger::Directive> parse_log_directives(std::string_view text, std::vector<std::string>* problems) {
  std::vector<Logger::Directive> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Empty entries, as in "warn,,info" or after a final comma, are passed over without a problem.
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A bare level applies to every target; a bare name enables its
      // target completely.
      std::optional<Level> level;
      if (parse_level_or_off(item, level)) {
        out.push_back({"", level});
      } else {
        // A misspelt level such as "wran" therefore ends up here as a target at Trace and is not
        // reported.
        out.push_back({std::string(item), Level::Trace});
      }
      continue;
    }
    const std::string_view name = trim(item.substr(0, eq));
    const std::string_view value = trim(item.substr(eq + 1));
    std::optional<Level> level;
    // The split is at the first '=', so "a=b=c" arrives as "a" and "b=c" and is refused.
    if (name.empty() || value.find('=') != std::string_view::npos || !parse_level_or_off(value, level)) {
      if (problems)
        problems->push_back(fmt::format("invalid logging directive '{}', ignoring it", escape_for_terminal(item)));
      continue;
    }
    out.push_back({std::string(name), level});
  }
  return out;
}

Level Logger::level_for_verbosity(unsigned verbosity) {
  // Must come before the cast: 0, 1 and 2 map to 2 (Warn), 3 (Info) and 4 (Debug), but larger
  // counts would leave the enum.
  if (verbosity >= 3) return Level::Trace;
  return static_cast<Level>(verbosity + 2);
}

Logger Logger::from_settings(unsigned verbosity, const char* filter, const char* style) {
  std::vector<std::string> problems;
  auto directives = parse_log_directives(filter ? filter : "", &problems);
  // Only the exact name goes; a directive for "malvend::efi" stays and, being longer, beats the
  // one added next.
  std::erase_if(directives, [](const Directive& d) { return d.target == "malvend"; });
  directives.push_back({"malvend", level_for_verbosity(verbosity)});

  Style chosen = Style::Auto;
  const std::string_view style_text = style ? style : "";
  if (style_text == "always") {
    chosen = Style::Always;
  } else if (style_text == "never") {
    chosen = Style::Never;
  } else if (!style_text.empty() && style_text != "auto") {
    problems.push_back(fmt::format("invalid log style '{}', using auto", escape_for_terminal(style_text)));
  }
  // The terminal is queried only for Auto; an unset, empty or unknown style ends up there.
  const bool colour = chosen == Style::Always || (chosen == Style::Auto && ::isatty(STDERR_FILENO) == 1);
  // Written directly, since the logger these warnings concern does not exist yet.
  for (const auto& p : problems) write_stderr("warning: " + p + "\n");
  return Logger(std::move(directives), colour, write_stderr);
}

Logger::Logger(std::vector<Directive> directives, bool colour, Writer writer)
    : directives_(std::move(directives)), colour_(colour), writer_(std::move(writer)) {}

bool Logger::enabled(Level level, std::string_view target) const {
  // The most specific matching directive decides; among equally specific
  // ones the last.
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target_matches(d.target, target)) continue;
    // Matching names are all prefixes of the target, so the longer one is the more specific, and
    // equal length means the same name. Using >= lets the later of two equals win.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // No match and "off" both refuse the record, even an Error. Severe levels have small numbers, so
  // a Warn directive (2) lets Error (1) through.
  return best != nullptr && best->level && level <= *best->level;
}

// Builds the line without asking enabled; log does that first.
std::string Logger::format(Level level, std::string_view target, std::string_view message) const {
  // Padding to five characters lines up the targets after "WARN" and "ERROR".
  const std::string padded = fmt::format("{:<5}", level_name(level));
  std::string line = "[";
  if (colour_) {
    line += colour_of(level);
    line += padded;
    line += "\x1b[0m";
  } else {
    line += padded;
  }
  line += ' ';
  line += target;
  line += "] ";
  // One line per record, and nothing in it that drives the terminal.
  line += escape_for_terminal(message);
  line += '\n';
  return line;
}

void Logger::log(Level level, std::string_view target, std::string_view message) const {
  if (!enabled(level, target)) return;
  writer_(format(level, target, message));
}

// Replaces and destroys a logger installed earlier.
void install_logger(Logger logger) { installed = std::make_unique<Logger>(std::move(logger)); }

void uninstall_logger() { installed.reset(); }

bool log_enabled(Level level, std::string_view target) {
  return installed != nullptr && installed->enabled(level, target);
}

void log_message(Level level, std::string_view target, std::string_view message) {
  if (installed) installed->log(level, target, message);
}

}  // namespace malven
