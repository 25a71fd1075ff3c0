// retry_eintr(op): calls op until it stops failing with EINTR and returns
// its last result (a system call's return value, negative on failure).
//
//   const int fd = retry_eintr([&] { return ::openat(dirfd, name, O_RDONLY | O_CLOEXEC); });
#pragma once

#include <cerrno>

namespace malven {

template <class F>
auto retry_eintr(F&& op) {
  for (;;) {
    auto r = op();
    if (!(r < 0 && errno == EINTR)) return r;
  }
}

}  // namespace malven
