// The status of the root "/": what is installed, what the OS image offers
// for it, interrupted updates, and what could be adopted. Computed without
// the state lock; the update, adoption and validation commands start from
// it.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "cli/command_sets.hpp"
#include "state/status_report.hpp"
#include "support/error.hpp"

namespace malven::cli {

// The status of "/". An adoption probe that fails (an installation record
// that cannot be read or is refused) ends the computation, so that the
// commands that act on it adopt nothing; unless `adoption_refused` is
// given: then its error is put there, no component is listed as
// adoptable, and the rest of the status is computed as usual.
Status status(std::optional<Error>* adoption_refused = nullptr);

// The status verb (re-executes under the service manager outside
// containers).
void run_status(const StatusOpts& opts, std::span<const std::string> args);

// The text form of a status, as the status verb prints it before the
// installation record and boot method lines.
std::string status_text(const Status& status);

}  // namespace malven::cli
