/*
 * Looks up and reads files by path: both lookups use stat, which follows links, and reading adds a
 * UTF-8 check to the bytes of a regular file.
 */
#include "support/os/plain_path.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "support/os/regular_file.hpp"
#include "support/error.hpp"
#include "support/utf8.hpp"

namespace malven::plain_path {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool try_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Other errors throw, ENOTDIR for a file midway in the path included.
  if (errno == ENOENT) return false;
  throw Error::last_os();
}

std::string read_to_string(const std::string& path) {
  std::string out = read_regular_file_plain(path, file_rules::kSystemAttribute);
  if (!utf8::is_valid(out)) throw Error("stream did not contain valid UTF-8");
  return out;
}

}  // namespace malven::plain_path
