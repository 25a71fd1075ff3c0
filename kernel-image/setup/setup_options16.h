// Command-line options as the 16-bit set-up sees them: the image's lookups
// (core/command_line.h) on a line read through a segment. A line at or
// above 1 MiB cannot be read: value lookups find nothing, and flags such
// as "debug" and "quiet" count as present.
#pragma once

#include <stdint.h>

#include "command_line.h"

inline constexpr uint32_t setup_readable_limit = 0x100000;

bool setup_command_line_readable();

// True when the word is on the line, or when the line lies at or above
// 1 MiB (no command line at all has no flags).
bool setup_flag(const char* option);
