// What the commands say: whole lines on standard output for the user,
// "warning: " lines and validation errors on standard error. Texts that
// come from files (versions, names) are shown with control characters
// escaped, so nothing read from disk can drive the terminal.
#pragma once

#include <string>
#include <string_view>

namespace malven::cli {

// Writes `text` to standard output; a failed write is an error.
void print(std::string_view text);
// Writes `text` to standard error, best effort.
void print_err(std::string_view text);
// "warning: " + text + line feed on standard error.
void warn(std::string_view text);
// A text from a file or the environment, safe for a terminal.
std::string shown(std::string_view text);

}  // namespace malven::cli
