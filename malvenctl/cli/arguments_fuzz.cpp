// Fuzz harness of the argument parser with both command sets: the input is
// the argument vector, one argument per NUL-terminated piece, argument 0
// first (which picks the set: "malvenctl" the user's, anything else the
// back-end's). Parsing gives a command or a ParseExit (help, version,
// usage error) whose status says where its text goes; it throws nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "cli/command_sets.hpp"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.emplace_back();
      if (argv.size() > 64) return 0;
    } else {
      argv.back() += static_cast<char>(data[i]);
    }
  }
  using namespace malven::cli;
  const auto result = parse_multicall(argv);
  if (const ParseExit* exit = std::get_if<ParseExit>(&result)) {
    // Usage errors go to standard error with status 2, help and version
    // to standard output with status 0.
    check((exit->status == 0 && exit->err.empty()) || (exit->status == 2 && exit->out.empty() && !exit->err.empty()));
  } else {
    (void)verbosity_of(std::get<MultiCall>(result));
  }
  return 0;
}
