/*
 * Checks how run_guarded turns what leaves its body into an exit: a returned status passes
 * through, a malven::Error is reported and becomes 1, and other exceptions or std::terminate end
 * the process with 101.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "cli/entry.hpp"
#include "support/error.hpp"

namespace malven::cli {
namespace {

TEST(RunGuarded, StatusOfTheBodyPassesThrough) {
  EXPECT_EQ(run_guarded([] { return 0; }), 0);
  EXPECT_EQ(run_guarded([] { return 2; }), 2);
}

TEST(RunGuarded, AnEscapedErrorIsAFailure) {
  testing::internal::CaptureStderr();
  const int status = run_guarded([]() -> int { throw Error("outer").context("ctx"); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: ctx: outer\n");
}

TEST(RunGuardedDeathTest, InternalFaultsEndWith101) {
  EXPECT_EXIT(run_guarded([]() -> int { throw std::logic_error("broken invariant"); }), testing::ExitedWithCode(101),
              "internal error: broken invariant");
  EXPECT_EXIT(run_guarded([]() -> int { throw 42; }), testing::ExitedWithCode(101),
              "internal error: unknown exception");
  // No exception is in flight here, so no catch clause sees this; the terminate handler that
  // run_guarded installed has to produce the 101.
  EXPECT_EXIT(run_guarded([]() -> int { std::terminate(); }), testing::ExitedWithCode(101), "internal error");
}

}  // namespace
}  // namespace malven::cli
