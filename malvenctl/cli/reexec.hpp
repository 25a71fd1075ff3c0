// Running the user commands inside a transient unit of the service
// manager, and the container test that lets status stay where it is.
//
//   ensure_running_in_systemd(args);   // returns only inside the unit
//
// Outside a unit the process resets the unit's failed state and replaces
// itself with systemd-run, which starts the same argument vector again as
// the unit "malvend" and pipes the standard streams back.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace malven::cli {

// The fixed arguments given to systemd-run before the program's own
// argument vector.
std::vector<std::string> systemd_run_arguments();

// Returns when this process may carry on (root, inside a unit); otherwise
// replaces the process image or throws. `args` is the program's own
// argument vector, argument 0 included.
void ensure_running_in_systemd(std::span<const std::string> args);

// True when the environment variable "container" is set (to anything), or
// /run/.containerenv or /.dockerenv exists.
bool running_in_container();

}  // namespace malven::cli
