#include "state/termination_guard.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

namespace malven {
namespace {

void custom_handler(int) {}

using Handler = void (*)(int);

Handler current_handler() {
  struct sigaction now {};
  sigaction(SIGTERM, nullptr, &now);
  return now.sa_handler;
}

// Whatever disposition was in force before the first guard is back after
// the last one is dropped, however the guards nest and move.
TEST(SignalTerminationGuard, NestsAndRestoresTheEarlierDisposition) {
  const Handler earlier[] = {SIG_DFL, SIG_IGN, custom_handler};
  for (const Handler before : earlier) {
    signal(SIGTERM, before);
    ASSERT_EQ(SignalTerminationGuard::active(), 0);
    {
      std::optional<SignalTerminationGuard> outer;
      outer.emplace();
      const Handler held = current_handler();
      EXPECT_NE(held, before);
      EXPECT_NE(held, SIG_DFL);
      EXPECT_NE(held, SIG_IGN);
      {
        SignalTerminationGuard inner;
        EXPECT_EQ(SignalTerminationGuard::active(), 2);
        SignalTerminationGuard moved(std::move(inner));
        EXPECT_EQ(SignalTerminationGuard::active(), 2);
      }
      EXPECT_EQ(SignalTerminationGuard::active(), 1);
      EXPECT_EQ(current_handler(), held);
      SignalTerminationGuard taken = std::move(*outer);
      outer.reset();
      EXPECT_EQ(SignalTerminationGuard::active(), 1);
      EXPECT_EQ(current_handler(), held);
    }
    EXPECT_EQ(SignalTerminationGuard::active(), 0);
    EXPECT_EQ(current_handler(), before);
  }
  signal(SIGTERM, SIG_DFL);
}

// A SIGTERM while a guard lives runs the empty action and the process goes
// on; once the last guard is gone, SIGTERM ends it again.
TEST(SignalTerminationGuard, HoldsOffTerminationOnlyWhileHeld) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(out[0]);
    {
      SignalTerminationGuard outer;
      {
        SignalTerminationGuard inner;
        raise(SIGTERM);
      }
      raise(SIGTERM);  // the outer guard still holds
      (void)!write(out[1], "survived", 8);
    }
    raise(SIGTERM);
    (void)!write(out[1], "!", 1);  // never reached
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buf[64];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(text, "survived");
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace malven
