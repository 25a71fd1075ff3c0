#include "support/failpoints.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/error.hpp"

namespace malven {
namespace {

class Failpoints : public testing::Test {
 protected:
  void TearDown() override { clear_failpoints(); }
};

using Kind = FailpointAction::Kind;

TEST_F(Failpoints, ParsesEveryAction) {
  configure_failpoints(
      " update=return ; update::exchange=return(disk full: (really));a=off;b=sleep(250);c=return();");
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

TEST_F(Failpoints, SleepPausesThenGoesOn) {
  configure_failpoints("update=sleep(50)");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(failpoint("update"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST_F(Failpoints, MalformedSpecsAreRefusedAndChangeNothing) {
  configure_failpoints("update=return");
  const char* bad[] = {
      "update",          "=return",        "update=",         "update=explode", "update=return(x",
      "update=sleep",    "update=sleep()", "update=sleep(x)", "update=sleep(-1)", "update=off(1)",
      "ok=off;bad",
  };
  for (const char* spec : bad) {
    EXPECT_THROW(configure_failpoints(spec), Error) << spec;
    EXPECT_EQ(failpoint_action("update"), (FailpointAction{Kind::Return, std::nullopt, 0})) << spec;
    EXPECT_EQ(failpoint_action("ok"), std::nullopt) << spec;
  }
}

TEST_F(Failpoints, EmptySpecConfiguresNothing) {
  configure_failpoints("update=return");
  configure_failpoints("");
  EXPECT_EQ(failpoint_action("update"), std::nullopt);
  configure_failpoints(" ; ;");
  EXPECT_EQ(failpoint_action("update"), std::nullopt);
}

}  // namespace
}  // namespace malven
