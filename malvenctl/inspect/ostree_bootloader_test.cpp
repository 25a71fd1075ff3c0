// The ostree setting through answers only a fake ostree gives (the real
// tool refuses an empty or padded value and prints only UTF-8); the real
// repository is in ostree_repo_test.cpp.
#include "inspect/ostree_bootloader.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fake_tools.hpp"
#include "sandbox.hpp"
#include "support/error_of.hpp"

namespace malven::ostreeutil {
namespace {

// Runs the real functions against a fake ostree steered through environment variables. The reply
// goes through a file, while the exit code and error text are passed directly.
class FakeOstree : public ::testing::Test {
 protected:
  void SetUp() override {
    stdout_ = scratch_.path() + "/stdout";
    log_ = scratch_.path() + "/log";
    setenv("FAKE_OSTREE_STDOUT", stdout_.c_str(), 1);
    setenv("FAKE_TOOL_LOG", log_.c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : {"FAKE_OSTREE_STDOUT", "FAKE_OSTREE_STDERR", "FAKE_OSTREE_EXIT", "FAKE_TOOL_LOG"}) unsetenv(v);
  }
  // The log is not removed here, so a check of the whole log has to come before the next run of
  // the tool.
  void answer(const std::string& out, int exit_code, const std::string& err = "") {
    std::ofstream(stdout_) << out;
    setenv("FAKE_OSTREE_EXIT", std::to_string(exit_code).c_str(), 1);
    setenv("FAKE_OSTREE_STDERR", err.c_str(), 1);
  }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fake_tools::OnPath fakes_{{"ostree"}};
  sandbox::TempDir scratch_;
  std::string stdout_, log_;
};

TEST_F(FakeOstree, GetTrimsTheEndAndTreatsFailureAsUnset) {
  struct Case {
    std::string out;
    int exit_code;
    std::string err;
    std::optional<std::string> value;
  };
  // The third value ends in a white-space character of three bytes, so the trimming has to go by
  // characters and not by single ASCII bytes. The last case pairs invalid UTF-8 with a failing
  // exit: it gives no value, and no decoding error.
  const Case cases[] = {
      {"grub2\n", 0, "", "grub2"},
      {"\n", 0, "", ""},                               // present and empty, not unset
      {"  none \t\r\n\xe2\x80\x83", 0, "", "  none"},  // leading white space stays
      {"", 0, "", ""},
      {"", 1, "error: Key file does not have group \xe2\x80\x9csysroot\xe2\x80\x9d\n", std::nullopt},
      {"grub2\n", 1, "", std::nullopt},  // a failure is unset whatever was printed
      {"\xff\n", 1, "", std::nullopt},
  };
  for (const auto& c : cases) {
    answer(c.out, c.exit_code, c.err);
    // gtest captures at descriptor level, so output that a child process writes to an inherited
    // stream is caught too. Each capture is ended before the next round, as gtest allows one at a
    // time per stream.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto value = get_ostree_bootloader();
    const std::string shown = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(value, c.value) << c.out;
    EXPECT_EQ(shown, "") << c.out;  // nothing ostree wrote reaches the user
  }
  // Every case added to the log, so only its first line is compared.
  EXPECT_EQ(log().substr(0, log().find('\n')), "ostree config --repo=/sysroot/ostree/repo get sysroot.bootloader");
}

TEST_F(FakeOstree, GetRefusesOutputThatIsNotUtf8) {
  // The letters of "grub" take indexes 0 to 3, which puts the invalid byte at index 4.
  answer("grub\xff\n", 0);
  EXPECT_EQ(error_of([] { get_ostree_bootloader(); }).full(),
            "decoding as UTF-8 output of ostree command: invalid utf-8 sequence of 1 bytes from index 4");
}

TEST_F(FakeOstree, SetWritesNoneAndFailsOnAnyNonZeroExit) {
  answer("", 0);
  set_ostree_bootloader();
  // Checked before the second run adds its own line.
  EXPECT_EQ(log(), "ostree config --repo=/sysroot/ostree/repo set sysroot.bootloader none\n");
  answer("", 5, "error: opening repo: Permission denied\n");
  testing::internal::CaptureStderr();
  const Error e = error_of([] { set_ostree_bootloader(); });
  // ostree's own complaint went to the inherited standard error.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: opening repo: Permission denied\n");
  EXPECT_EQ(e.full(), "Failed to set 'sysroot.bootloader' to 'none' in ostree repo config");
}

// Failing to start the tool is an error even for the getter, unlike a non-zero exit. Only the
// getter wraps it in a context.
TEST(MissingOstree, GetHasContextSetHasNone) {
  sandbox::TempDir empty;
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", empty.path().c_str(), 1);
  const Error get = error_of([] { get_ostree_bootloader(); });
  const Error set = error_of([] { set_ostree_bootloader(); });
  // PATH is put back before the checks, so it is restored whether they pass or not.
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(get.full(), "Querying ostree sysroot.bootloader: No such file or directory (os error 2)");
  EXPECT_EQ(set.full(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace malven::ostreeutil
