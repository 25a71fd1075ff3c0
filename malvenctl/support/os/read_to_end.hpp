// Reading an open file to its end, into memory.
//
//   std::string text = read_to_end(file.get());      // from where it stands
//   std::string out = read_from_start(captured.get()); // a tool's output file
//
// Interrupted reads are retried; any other failure throws the operating
// system's error.
#pragma once

#include <string>

namespace malven {

// Everything from the file's current offset to its end.
std::string read_to_end(int fd);

// Everything in the file from its start (for a file a tool wrote through a
// shared offset, which stands at the end now).
std::string read_from_start(int fd);

}  // namespace malven
