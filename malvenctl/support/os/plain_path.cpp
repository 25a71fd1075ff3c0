#include "support/os/plain_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/os/owned_fd.hpp"
#include "support/os/read_to_end.hpp"
#include "support/os/retry_eintr.hpp"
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
  if (errno == ENOENT) return false;
  throw Error::last_os();
}

std::string read_to_string(const std::string& path) {
  const int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) throw Error::last_os();
  OwnedFd file(fd);
  std::string out = read_to_end(file.get());
  if (!utf8::is_valid(out)) throw Error("stream did not contain valid UTF-8");
  return out;
}

}  // namespace malven::plain_path
