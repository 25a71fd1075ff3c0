#include "state/freeze_thaw.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "state/termination_guard.hpp"

namespace malven::freezethaw {
namespace {

int ioctl_retry(int fd, unsigned long request) {
  for (;;) {
    const int r = ::ioctl(fd, request, 0);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

void fsfreeze_thaw_cycle(OwnedFd fd) {
  with_context("fsfreeze_thaw_cycle", [&] {
    if (::syncfs(fd.get()) < 0) throw Error::last_os();
    std::optional<SignalTerminationGuard> guard;
    guard.emplace();
    if (ioctl_retry(fd.get(), kFreezeRequest) < 0) {
      const int err = errno;
      guard.reset();
      fd.reset();
      if (err == EPERM || err == EOPNOTSUPP) return;
      throw Error::os(err);
    }
    const int thawed = ioctl_retry(fd.get(), kThawRequest);
    const int err = errno;
    fd.reset();
    guard.reset();
    if (thawed < 0) throw Error::os(err);
  });
}

}  // namespace malven::freezethaw
