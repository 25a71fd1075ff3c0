// Freeze and thaw on real file systems, in a private mount namespace: an
// ext4 volume on a loop device and a tmpfs.
#include "state/freeze_thaw.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scratch_volume.hpp"
#include "state/termination_guard.hpp"

namespace malven {
namespace {

using testing::ScratchVolume;

int open_fd_count() {
  int count = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++count;
  closedir(d);
  return count;
}

// The outcome of one cycle on `path`: "" for success, else the error chain;
// run as an unprivileged user when `as_nobody` (in a child process).
std::string cycle(const std::string& path, bool as_nobody, int* leaked_fd) {
  if (!as_nobody) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int before = open_fd_count();
    std::string outcome;
    try {
      freezethaw::fsfreeze_thaw_cycle(OwnedFd(fd));
    } catch (const Error& e) {
      outcome = e.full();
    }
    // The descriptor handed in is closed and nothing else is left open.
    *leaked_fd = (fcntl(fd, F_GETFD) != -1 ? 1 : 0) + (open_fd_count() - (before - 1));
    return outcome;
  }
  int out[2];
  if (pipe(out) != 0) return "pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    // Opened while privileged; the cycle runs without the privilege.
    OwnedFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string outcome;
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
      outcome = "could not drop privileges";
    } else {
      try {
        freezethaw::fsfreeze_thaw_cycle(std::move(fd));
      } catch (const Error& e) {
        outcome = e.full();
      }
    }
    (void)!write(out[1], outcome.data(), outcome.size());
    _exit(0);
  }
  close(out[1]);
  std::string outcome;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) outcome.append(buf, static_cast<size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  *leaked_fd = 0;
  return outcome;
}

TEST(FreezeThawCycle, OnRealFileSystems) {
  if (auto why = testing::scratch_volume_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    ScratchVolume::Kind kind;
    bool frozen_before;
    bool as_nobody;
    std::string outcome;
    bool frozen_after;
  };
  const std::vector<Case> cases = {
      {"ext4: frozen and thawed", ScratchVolume::Kind::Ext4, false, false, "", false},
      {"tmpfs cannot freeze: only the sync", ScratchVolume::Kind::Tmpfs, false, false, "", false},
      {"a caller without the privilege: only the sync", ScratchVolume::Kind::Ext4, false, true, "", false},
      // A thaw would have undone the freeze from before; none is issued.
      {"a caller without the privilege on a frozen volume: no thaw", ScratchVolume::Kind::Ext4, true, true, "", true},
      {"already frozen: the error, and no thaw", ScratchVolume::Kind::Ext4, true, false,
       "fsfreeze_thaw_cycle: Device or resource busy (os error 16)", true},
  };
  for (const auto& c : cases) {
    ScratchVolume volume(c.kind);
    if (c.frozen_before) {
      ASSERT_EQ(volume.freeze(), 0) << c.what;
    }
    int leaked = 0;
    EXPECT_EQ(cycle(volume.path(), c.as_nobody, &leaked), c.outcome) << c.what;
    EXPECT_EQ(leaked, 0) << c.what;
    EXPECT_EQ(SignalTerminationGuard::active(), 0) << c.what;
    if (c.kind == ScratchVolume::Kind::Ext4) {
      EXPECT_EQ(volume.is_frozen(), c.frozen_after) << c.what;
    }
  }
}

}  // namespace
}  // namespace malven
