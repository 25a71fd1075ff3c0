// For tests: FifoReleaser(paths) watches FIFOs that code under test must
// refuse rather than open and wait on. A thread keeps opening the other
// end of each FIFO without blocking and closes it at once, so an opening
// that does wait (for a writer, or for a reader) is let go, and whatever
// is then read or written finds the other end closed. Code that waits on a
// FIFO thus ends with a wrong result instead of hanging the test. The
// thread stops when the releaser goes out of scope.
//
//   FifoReleaser releaser({dir + "/payload.efi"});
//   EXPECT_EQ(error_of([&] { FileMetadata::new_from_path(d, "payload.efi"); }).full(), ...);
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace malven {

class FifoReleaser {
 public:
  explicit FifoReleaser(std::vector<std::string> paths) : paths_(std::move(paths)), thread_([this] { run(); }) {}
  ~FifoReleaser() {
    stop_ = true;
    thread_.join();
  }
  FifoReleaser(const FifoReleaser&) = delete;
  FifoReleaser& operator=(const FifoReleaser&) = delete;

 private:
  void run() {
    while (!stop_) {
      for (const std::string& path : paths_) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
        // A non-blocking write end opens only while a reader is there; a
        // non-blocking read end always opens, and lets a waiting writer
        // go. Either is closed again at once.
        for (const int flags : {O_WRONLY, O_RDONLY}) {
          const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::vector<std::string> paths_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace malven
