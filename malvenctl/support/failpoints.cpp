/*
 * Parses the failpoint text into a map from point name to action and carries out the action when
 * the program reaches a named point. Configuring parses all entries into a fresh map and then
 * replaces the registry in one step. failpoint() looks its name up there and returns, sleeps or
 * throws; a name that is not found costs just the lookup.
 */
#include "support/failpoints.hpp"

#include <time.h>

#include <charconv>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "support/error.hpp"
#include "support/os/retry_eintr.hpp"
#include "support/quoting.hpp"

namespace malven {

namespace {

// std::less<> allows lookup by string_view without building a std::string at each point passed.
std::map<std::string, FailpointAction, std::less<>> registry;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Takes the whole entry only to quote it in error messages; text is the trimmed, non-empty part
// after the first "=".
FailpointAction parse_action(std::string_view entry, std::string_view text) {
  std::string_view kind = text;
  std::optional<std::string_view> arg;
  const auto open = text.find('(');
  if (open != std::string_view::npos) {
    // This also rejects a lone "(" at the end, so text holds at least two characters from open
    // onwards and the length computed below cannot wrap.
    if (text.back() != ')') {
      throw Error(
          fmt::format("failpoint entry '{}': missing ')' at the end of the action", escape_for_terminal(entry)));
    }
    kind = text.substr(0, open);
    // For "return(disk full)" open is 6 and the size 17, so this takes 17 - 6 - 2 = 9 characters
    // from position 7: "disk full".
    arg = text.substr(open + 1, text.size() - open - 2);
  }
  FailpointAction action;
  if (kind == "off") {
    if (arg) throw Error(fmt::format("failpoint entry '{}': off takes no argument", escape_for_terminal(entry)));
    action.kind = FailpointAction::Kind::Off;
  } else if (kind == "return") {
    action.kind = FailpointAction::Kind::Return;
    // The message as configured; the program entry escapes the control
    // characters of every error it prints.
    if (arg && !arg->empty()) action.message = std::string(*arg);
  } else if (kind == "sleep") {
    action.kind = FailpointAction::Kind::Sleep;
    const std::string_view digits = arg ? *arg : std::string_view{};
    // Parsing must consume every character: "500ms" stops early, a number too large for 64 bits
    // sets ec, and both sleep and sleep() leave digits empty. All of these are refused below.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), action.sleep_ms);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
      throw Error(fmt::format("failpoint entry '{}': sleep needs a number of milliseconds, as in sleep(500)",
                              escape_for_terminal(entry)));
    }
  } else {
    throw Error(
        fmt::format("failpoint entry '{}': unknown action '{}' (expected return, return(text), sleep(ms) or off)",
                    escape_for_terminal(entry), escape_for_terminal(kind)));
  }
  return action;
}

void sleep_ms(std::uint64_t ms) {
  // 1500 ms becomes 1 s and 500000000 ns; the remainder keeps the nanoseconds below one second, as
  // nanosleep requires.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  // An interrupted sleep goes on for the time that is left.
  (void)retry_eintr([&] { return ::nanosleep(&left, &left); });
}

}  // namespace

void configure_failpoints(std::string_view text) {
  std::map<std::string, FailpointAction, std::less<>> parsed;
  while (!text.empty()) {
    const auto semi = text.find(';');
    const std::string_view entry = trim(text.substr(0, semi));
    // Entries are cut at each ";" before parentheses are looked at, so the text of a return action
    // cannot contain one.
    text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
    // Lets a trailing or doubled ";" pass without an error.
    if (entry.empty()) continue;
    // Only the first "=" separates, so "a=return(x=1)" gives the name "a" and the message "x=1".
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      throw Error(fmt::format("failpoint entry '{}': expected name=action", escape_for_terminal(entry)));
    }
    const std::string_view name = trim(entry.substr(0, eq));
    const std::string_view action = trim(entry.substr(eq + 1));
    if (name.empty()) throw Error(fmt::format("failpoint entry '{}': empty point name", escape_for_terminal(entry)));
    if (action.empty()) throw Error(fmt::format("failpoint entry '{}': empty action", escape_for_terminal(entry)));
    // When a name occurs twice the later entry wins: "a=off;a=return" makes a fail.
    parsed.insert_or_assign(std::string(name), parse_action(entry, action));
  }
  // Reached only when every entry parsed; a throw above discards parsed and leaves the registry
  // alone.
  registry = std::move(parsed);
}

void configure_failpoints_from_env() {
  const char* value = std::getenv("FAILPOINTS");
  // An unset variable is passed on as an empty text, which also removes points configured earlier.
  with_context("Parsing FAILPOINTS", [&] { configure_failpoints(value ? value : ""); });
}

void clear_failpoints() { registry.clear(); }

// Returns a copy, which later configuration does not affect. A point set to off yields an action
// of kind Off, unlike an unconfigured one, though failpoint() treats both alike.
std::optional<FailpointAction> failpoint_action(std::string_view name) {
  const auto it = registry.find(name);
  if (it == registry.end()) return std::nullopt;
  return it->second;
}

void failpoint(std::string_view name) {
  const auto it = registry.find(name);
  if (it == registry.end()) return;
  const FailpointAction& action = it->second;
  switch (action.kind) {
    case FailpointAction::Kind::Off: return;
    case FailpointAction::Kind::Sleep: sleep_ms(action.sleep_ms); return;
    case FailpointAction::Kind::Return:
      throw Error(action.message ? *action.message : std::string(kSyntheticFailpoint));
  }
}

}  // namespace malven
