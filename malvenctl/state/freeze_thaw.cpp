/*
 * Runs sync, freeze and thaw in that order on one descriptor, with the signal guard held from
 * before the freeze until after the thaw, so that SIGTERM does not end the process in between.
 */
#include "state/freeze_thaw.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "state/termination_guard.hpp"
#include "support/os/retry_eintr.hpp"

namespace malven::freezethaw {

void fsfreeze_thaw_cycle(OwnedFd fd) {
  with_context("fsfreeze_thaw_cycle", [&] {
    if (::syncfs(fd.get()) < 0) throw Error::last_os();
    std::optional<SignalTerminationGuard> guard;
    guard.emplace();
    if (retry_eintr([&] { return ::ioctl(fd.get(), kFreezeRequest, 0); }) < 0) {
      // Saved first, because releasing the guard and closing the descriptor may overwrite errno.
      const int err = errno;
      guard.reset();
      fd.reset();
      if (err == EPERM || err == EOPNOTSUPP) return;
      throw Error::os(err);
    }
    const int thawed = retry_eintr([&] { return ::ioctl(fd.get(), kThawRequest, 0); });
    const int err = errno;
    fd.reset();
    guard.reset();
    if (thawed < 0) throw Error::os(err);
  });
}

}  // namespace malven::freezethaw
