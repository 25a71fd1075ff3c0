#include "support/os/write_all.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "support/error_of.hpp"
#include "support/os/owned_fd.hpp"
#include "support/os/read_to_end.hpp"

namespace malven {
namespace {

// Both ends of a pipe, far more data than it holds, and a stream of signals
// whose handler does not restart calls: the blocked writes and reads come
// back interrupted or short, and every byte still arrives, in order.
TEST(WriteAll, InterruptedAndShortTransfersGoOnToTheEnd) {
  struct sigaction quiet {
  }, old_usr1{}, old_pipe{}, ignore{};
  quiet.sa_handler = [](int) {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &old_usr1), 0);
  // A reader that gives up closes its end: the writer then fails with EPIPE.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  OwnedFd reader_end(ends[0]), writer_end(ends[1]);

  std::string data(4 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  std::string received, read_failure, write_failure;
  std::thread reader([&] {
    try {
      received = read_to_end(reader_end.get());
    } catch (const Error& e) {
      read_failure = e.full();
    }
    reader_end.reset();
  });
  const pthread_t writer = ::pthread_self();
  const pthread_t reading = reader.native_handle();
  std::atomic<bool> stop{false};
  std::thread interrupter([&] {
    while (!stop) {
      ::pthread_kill(writer, SIGUSR1);
      ::pthread_kill(reading, SIGUSR1);
      ::usleep(50);
    }
  });

  try {
    write_all(writer_end.get(), data);
  } catch (const Error& e) {
    write_failure = e.full();
  }
  writer_end.reset();
  stop = true;
  interrupter.join();
  reader.join();
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  EXPECT_EQ(write_failure, "");
  EXPECT_EQ(read_failure, "");
  EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes";
}

TEST(WriteAll, AFailureIsTheSystemsErrorOrNothing) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  OwnedFd reader_end(ends[0]), writer_end(ends[1]);
  // The read end of a pipe cannot be written.
  EXPECT_EQ(error_of([&] { write_all(reader_end.get(), "text"); }).os_code(), EBADF);
  write_all_best_effort(reader_end.get(), "text");
  write_all_best_effort(-1, "text");
  write_all(writer_end.get(), "");
}

}  // namespace
}  // namespace malven
