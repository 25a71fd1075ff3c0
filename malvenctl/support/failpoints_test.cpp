#include "support/failpoints.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/error.hpp"

namespace malven {
namespace {

class Failpoints : public testing::Test {
 protected:
  void TearDown() override { clear_failpoints(); }
};

using Kind = FailpointAction::Kind;

TEST_F(Failpoints, ParsesEveryAction) {
  configure_failpoints(" update=return ; update::exchange=return(disk full: (really));a=off;b=sleep(250);c=return();");
  EXPECT_EQ(failpoint_action("update"), (FailpointAction{Kind::Return, std::nullopt, 0}));
  EXPECT_EQ(failpoint_action("update::exchange"), (FailpointAction{Kind::Return, "disk full: (really)", 0}));
  EXPECT_EQ(failpoint_action("a"), (FailpointAction{Kind::Off, std::nullopt, 0}));
  EXPECT_EQ(failpoint_action("b"), (FailpointAction{Kind::Sleep, std::nullopt, 250}));
  EXPECT_EQ(failpoint_action("c"), (FailpointAction{Kind::Return, std::nullopt, 0}));
  EXPECT_EQ(failpoint_action("missing"), std::nullopt);
}

TEST_F(Failpoints, EvaluationFailsWithTheMessage) {
  configure_failpoints("update=return;update::exchange=return(boom);x=off");
  try {
    failpoint("update");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "synthetic failpoint");
  }
  try {
    failpoint("update::exchange");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "boom");
  }
  EXPECT_NO_THROW(failpoint("x"));
  EXPECT_NO_THROW(failpoint("unconfigured"));
}

// What /proc says about a process: its state letter ('S' asleep, 'Z' ended)
// and whether `signal` is still pending for it.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

bool signal_pending(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const unsigned long long bit = 1ULL << (signal - 1);
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
      if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
    }
  }
  return false;
}

// A sleeping point holds the process there (tests of whole commands stop a
// process at a point this way), also when a signal with a handler arrives
// meanwhile; a short one lets it go on.
TEST_F(Failpoints, SleepHoldsTheProcessAtThePointThenGoesOn) {
  configure_failpoints("update=sleep(1)");
  EXPECT_NO_THROW(failpoint("update"));

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct sigaction on_usr1 {};
    on_usr1.sa_handler = [](int) {};  // without SA_RESTART: the sleep is interrupted
    sigaction(SIGUSR1, &on_usr1, nullptr);
    configure_failpoints("update=sleep(3600000)");
    (void)!write(out[1], "at\n", 3);
    failpoint("update");
    (void)!write(out[1], "past\n", 5);
    _exit(0);
  }
  close(out[1]);
  char buf[16];
  ASSERT_EQ(read(out[0], buf, 3), 3);
  // Nothing but the sleep can block the child now; a child that does not
  // sleep at all ends instead.
  char state;
  while ((state = process_state(pid)) != 'S' && state != 'Z') sched_yield();
  EXPECT_EQ(state, 'S');
  if (state == 'S') {
    ASSERT_EQ(kill(pid, SIGUSR1), 0);
    while (signal_pending(pid, SIGUSR1)) sched_yield();
    // Handled: the child either sleeps again or has gone past the point.
    while ((state = process_state(pid)) != 'S' && state != 'Z') sched_yield();
    EXPECT_EQ(state, 'S');
  }
  ASSERT_EQ(fcntl(out[0], F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(read(out[0], buf, sizeof buf), -1) << "the child went past the point";
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  close(out[0]);
}

TEST_F(Failpoints, MalformedEntriesAreRefusedAndChangeNothing) {
  configure_failpoints("update=return");
  const char* bad[] = {
      "update",         "=return",         "update=",          "update=explode", "update=return(x", "update=sleep",
      "update=sleep()", "update=sleep(x)", "update=sleep(-1)", "update=off(1)",  "ok=off;bad",
  };
  for (const char* text : bad) {
    EXPECT_THROW(configure_failpoints(text), Error) << text;
    EXPECT_EQ(failpoint_action("update"), (FailpointAction{Kind::Return, std::nullopt, 0})) << text;
    EXPECT_EQ(failpoint_action("ok"), std::nullopt) << text;
  }
}

TEST_F(Failpoints, EmptyTextConfiguresNothing) {
  configure_failpoints("update=return");
  configure_failpoints("");
  EXPECT_EQ(failpoint_action("update"), std::nullopt);
  configure_failpoints(" ; ;");
  EXPECT_EQ(failpoint_action("update"), std::nullopt);
}

}  // namespace
}  // namespace malven
