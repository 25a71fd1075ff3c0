// The start-up sequence of malvenctl, in its order: failpoints from
// FAILPOINTS, the argument vector, the command set by argument 0's file
// name, parsing (which may end the program with its own status), the
// logger, the trace line "executing cli", the command, the exit status.
#pragma once

#include <functional>

namespace malven::cli {

// Returns the exit status: 0 success, 1 failure (after printing "error: "
// and the whole context chain), 2 usage error, 0 after help or version.
int program_entry(int argc, char** argv);

// Runs `body` and returns its status; an exception other than
// malven::Error that escapes it, or std::terminate, is an internal fault:
// the process prints it and ends with status 101.
int run_guarded(const std::function<int()>& body);

}  // namespace malven::cli
