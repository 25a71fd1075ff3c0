// Running the parsed command: the user set's verbs, install and
// generate-update-metadata. Failures are thrown as malven::Error.
#pragma once

#include "cli/command_sets.hpp"

namespace malven::cli {

void run_ctl(const CtlCommand& command);
void run_install(const InstallOpts& opts);
void run_generate_meta(const GenerateOpts& opts);

// Runs whichever command the parse produced.
void run(const MultiCall& call);

}  // namespace malven::cli
