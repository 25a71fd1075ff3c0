// Fault-injection points: named places in the program where a test can
// make an operation fail or pause, configured from the environment:
//
//   FAILPOINTS='update=return;update::exchange=return(disk full)'
//
// Entries are separated by ";", each a point name, "=" and an action:
//   return        the operation fails with "synthetic failpoint"
//   return(text)  the operation fails with the given text
//   sleep(ms)     the process pauses for ms milliseconds, then goes on
//   off           nothing happens (as if the point were not configured)
//
//   malven::failpoint("update::exchange");   // throws malven::Error when set to return
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace malven {

struct FailpointAction {
  enum class Kind { Off, Return, Sleep };
  Kind kind = Kind::Off;
  std::optional<std::string> message;  // Return with a text
  std::uint64_t sleep_ms = 0;          // Sleep
  bool operator==(const FailpointAction&) const = default;
};

// Replaces the whole configuration with the entries of `text`. An empty
// text configures nothing. A malformed entry throws malven::Error naming
// it, and the configuration is left unchanged.
void configure_failpoints(std::string_view text);

// configure_failpoints with the value of FAILPOINTS (absent: nothing).
void configure_failpoints_from_env();

// Removes every configured point.
void clear_failpoints();

// The action configured for `name`, if any.
std::optional<FailpointAction> failpoint_action(std::string_view name);

// Evaluates the point `name`: throws malven::Error for return, sleeps for
// sleep, does nothing otherwise.
void failpoint(std::string_view name);

// The failure message of a return action without text.
inline constexpr std::string_view kSyntheticFailpoint = "synthetic failpoint";

}  // namespace malven
