// Where the option lookups (command_line.cpp) read the command line from.
// The protected-mode image reads it through a plain pointer
// (command_line_source.cpp); the 16-bit set-up reads it through a segment
// register (setup/command_line_source16.cpp). The lookups' rules are the
// same for both.
#pragma once

#include <stdint.h>

// The command line as a bounded byte range: bytes [0, length_limit) from
// its start may be read.
struct command_line_view {
  uint64_t address;       // where the line starts
  uint64_t length_limit;  // bytes that may be read from there
};

// Fills view with the active record's command line; false when there is
// none that can be read.
bool open_active_command_line(command_line_view* view);

// Byte index of the line (index < length_limit).
char command_line_byte(const command_line_view& view, uint64_t index);
