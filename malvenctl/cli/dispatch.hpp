// Running the parsed command: the user set's verbs, install and
// generate-update-metadata. Failures are thrown as malven::Error.
#pragma once

#include <span>
#include <string>

#include "cli/command_sets.hpp"

namespace malven::cli {

// `args` is the program's argument vector (argument 0 included): the user
// commands start it again under the service manager.
void run_ctl(const CtlCommand& command, std::span<const std::string> args);

// Runs whichever command the parse produced.
void run(const MultiCall& call, std::span<const std::string> args);

}  // namespace malven::cli
