// Files of the running system named by a plain absolute path rather than
// beneath a directory handle: sysfs attributes and /run/udev/data.
//
//   if (plain_path::try_exists(p)) text = plain_path::read_to_string(p);
#pragma once

#include <string>

namespace malven::plain_path {

// True when the path (following symbolic links) can be looked up; any
// failure, permission included, counts as not existing.
bool exists(const std::string& path);

// True when the path exists, false when it does not (ENOENT); any other
// failure of the lookup is thrown as the system's error.
bool try_exists(const std::string& path);

// The whole file as text: a regular file of at most 1 MiB (see
// regular_file.hpp). The system's error when it cannot be opened or read;
// "stream did not contain valid UTF-8" when it is not UTF-8.
std::string read_to_string(const std::string& path);

}  // namespace malven::plain_path
