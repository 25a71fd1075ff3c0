// Writing a whole buffer to an open file: a short write continues where it
// stopped, an interrupted one is retried.
//
//   write_all(tmp.fd(), contents);                      // throws on failure
//   write_all_best_effort(STDERR_FILENO, "error: ...\n");  // never fails
#pragma once

#include <string_view>

namespace malven {

// Writes every byte of `data`; any other failure throws the operating
// system's error (what was written before it stays written).
void write_all(int fd, std::string_view data);

// The same for reports that have nowhere left to go when writing them
// fails (an error on standard error, a log line, a panic): a failure ends
// the write silently.
void write_all_best_effort(int fd, std::string_view data) noexcept;

}  // namespace malven
