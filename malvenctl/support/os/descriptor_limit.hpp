// For tests: DescriptorLimit(n) lowers the process's limit on open
// descriptors (RLIMIT_NOFILE, soft) so that at most n more descriptors can
// be opened (a new descriptor takes the lowest free number, and none may
// reach the limit), and puts the old limit back when it goes out of scope.
// A directory walk that holds one descriptor per level then cannot open
// the directories more than about n levels deep.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace malven {

class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t more) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &old_), 0);
    rlimit lowered = old_;
    lowered.rlim_cur = lowest_free() + more;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  static rlim_t lowest_free() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    ::close(fd);
    return static_cast<rlim_t>(fd);
  }
  rlimit old_{};
};

}  // namespace malven
