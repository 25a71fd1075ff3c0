#include "cli/entry.hpp"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "cli/command_sets.hpp"
#include "cli/dispatch.hpp"
#include "support/error.hpp"
#include "support/failpoints.hpp"
#include "support/logger.hpp"
#include "support/os/write_all.hpp"
#include "support/quoting.hpp"

namespace malven::cli {

namespace {

// The chain's messages carry names, versions and tool output from outside:
// their control characters are escaped, line feeds included, except the
// line feeds between the lines of a tool's standard error.
void report(const Error& e) { write_all_best_effort(STDERR_FILENO, "error: " + e.for_terminal() + "\n"); }

[[noreturn]] void on_terminate() {
  std::string what = "terminate called";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  panic(what);
}

}  // namespace

int program_entry(int argc, char** argv) {
  try {
    configure_failpoints_from_env();
  } catch (const Error& e) {
    report(e);
    return 1;
  }

  const std::vector<std::string> args(argv, argv + argc);

  auto parsed = parse_multicall(args);
  if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
    // Help and version text that does not reach its reader is a failure
    // (a full disk, a closed pipe), not a success.
    try {
      write_all(STDOUT_FILENO, exit->out);
    } catch (const Error& e) {
      report(Error(e).context("Writing standard output"));
      return exit->status == 0 ? 1 : exit->status;
    }
    write_all_best_effort(STDERR_FILENO, exit->err);
    return exit->status;
  }
  const MultiCall& call = std::get<MultiCall>(parsed);

  install_logger(
      Logger::from_settings(verbosity_of(call), std::getenv("MALVEND_LOG"), std::getenv("MALVEND_LOG_STYLE")));
  log_trace("malvend", "executing cli");

  try {
    run(call, args);
  } catch (const Error& e) {
    report(e);
    return 1;
  }
  return 0;
}

int run_guarded(const std::function<int()>& body) {
  std::set_terminate(on_terminate);
  try {
    return body();
  } catch (const Error& e) {
    // Commands report their errors themselves; one that escapes is a
    // failure all the same.
    report(e);
    return 1;
  } catch (const std::exception& e) {
    panic(e.what());
  } catch (...) {
    panic("unknown exception");
  }
}

}  // namespace malven::cli
