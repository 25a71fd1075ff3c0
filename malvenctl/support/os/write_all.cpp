/*
 * Both public functions share one write loop and differ only in what they do with its failure: one
 * throws, the other drops it.
 */
#include "support/os/write_all.hpp"

#include <unistd.h>

#include "support/error.hpp"
#include "support/os/retry_eintr.hpp"

namespace malven {
namespace {

// False, with errno set, when a write fails.
bool write_until_done(int fd, std::string_view data) {
  // Empty data makes no system call, so it succeeds whatever the descriptor is.
  while (!data.empty()) {
    const ssize_t n = retry_eintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void write_all(int fd, std::string_view data) {
  if (!write_until_done(fd, data)) throw Error::last_os();
}

void write_all_best_effort(int fd, std::string_view data) noexcept { (void)write_until_done(fd, data); }

}  // namespace malven
