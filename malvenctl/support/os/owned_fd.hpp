// An owned file descriptor, closed when its owner goes away.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "support/error.hpp"

namespace malven {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership.
  int release() { return std::exchange(fd_, -1); }

  // Closes the current descriptor (never retried: Linux releases it even
  // when close reports EINTR) and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // A second descriptor for the same open file, close-on-exec, numbered 3
  // or above so that it can never be mistaken for a standard stream.
  OwnedFd try_clone() const {
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) throw Error::last_os();
    return OwnedFd(fd);
  }

 private:
  int fd_ = -1;
};

}  // namespace malven
