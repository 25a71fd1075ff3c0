// The status of the root "/": what is installed, what the OS image offers
// for it, interrupted updates, and what could be adopted. Computed without
// the state lock; the update, adoption and validation commands start from
// it.
#pragma once

#include <span>
#include <string>

#include "cli/command_sets.hpp"
#include "state/status_report.hpp"

namespace malven::cli {

Status status();

// The status verb (re-executes under the service manager outside
// containers).
void run_status(const StatusOpts& opts, std::span<const std::string> args);

// The text form of a status, as the status verb prints it before the
// installation record and boot method lines.
std::string status_text(const Status& status);

}  // namespace malven::cli
