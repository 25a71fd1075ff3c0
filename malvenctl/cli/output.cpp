/*
 * Writes texts straight to the file descriptors, flushing the C++ stream first so that output sent
 * by either route keeps its order.
 */
#include "cli/output.hpp"

#include <unistd.h>

#include <iostream>

#include "support/error.hpp"
#include "support/os/write_all.hpp"
#include "support/quoting.hpp"

namespace malven::cli {

void print(std::string_view text) {
  // Lines the components printed through the stream come first.
  std::cout.flush();
  with_context("Writing standard output", [&] { write_all(STDOUT_FILENO, text); });
}

void print_err(std::string_view text) {
  std::cout.flush();
  write_all_best_effort(STDERR_FILENO, text);
}

// The line feed is added after escaping, so it stays a real line end.
void warn(std::string_view text) { print_err("warning: " + escape_for_terminal(text) + "\n"); }

std::string shown(std::string_view text) { return escape_for_terminal(text); }

}  // namespace malven::cli
