/*
 * Gathers a descriptor's bytes through a fixed stack buffer into one growing string.
 */
#include "support/os/read_to_end.hpp"

#include <unistd.h>

#include "support/error.hpp"
#include "support/os/retry_eintr.hpp"

namespace malven {

std::string read_to_end(int fd) {
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0) throw Error::last_os();
    // A short read does not end the loop: 20000 bytes may arrive as 8192, 8192, 3616, then 0.
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string read_from_start(int fd) {
  // A pipe fails here, before any byte is consumed.
  if (::lseek(fd, 0, SEEK_SET) < 0) throw Error::last_os();
  return read_to_end(fd);
}

}  // namespace malven
