#include "support/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace malven {
namespace {

TEST(Error, ChainIsOutermostFirstAndJoinedByColon) {
  try {
    with_context("Updating EFI", [] { with_context("copying files", [] { throw Error::os(ENOSPC); }); });
    FAIL() << "no error thrown";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(),
              (std::vector<std::string>{"Updating EFI", "copying files", "No space left on device (os error 28)"}));
    EXPECT_EQ(e.full(), "Updating EFI: copying files: No space left on device (os error 28)");
    EXPECT_STREQ(e.what(), e.full().c_str());
    EXPECT_EQ(e.message(), "Updating EFI");
    EXPECT_EQ(e.root_cause(), "No space left on device (os error 28)");
    EXPECT_EQ(e.os_code(), ENOSPC);
  }
}

TEST(Error, OsErrorTexts) {
  struct Case {
    int errnum;
    const char* text;
  };
  const Case cases[] = {
      {ENOENT, "No such file or directory (os error 2)"},
      {EACCES, "Permission denied (os error 13)"},
      {ENOTDIR, "Not a directory (os error 20)"},
      {EILSEQ, "Invalid or incomplete multibyte or wide character (os error 84)"},
  };
  for (const auto& c : cases) {
    const Error e = Error::os(c.errnum);
    EXPECT_EQ(e.full(), c.text);
    EXPECT_EQ(e.os_code(), c.errnum);
  }
}

TEST(Error, OwnMessageKeepsTheOsKind) {
  Error e = Error::os_with_message(EACCES, "a path led outside of the filesystem");
  e.context("Opening \"x\"");
  EXPECT_EQ(e.full(), "Opening \"x\": a path led outside of the filesystem");
  EXPECT_EQ(e.os_code(), EACCES);
  EXPECT_EQ(Error("plain").os_code(), 0);
}

TEST(Error, ContextFnBuildsTheMessageOnlyOnFailure) {
  int built = 0;
  auto make = [&] {
    ++built;
    return std::string("lazy");
  };
  EXPECT_EQ(with_context_fn(make, [] { return 7; }), 7);
  EXPECT_EQ(built, 0);
  EXPECT_THROW(with_context_fn(make, []() -> int { throw Error("x"); }), Error);
  EXPECT_EQ(built, 1);
}

TEST(Error, OtherExceptionsPassThroughUntouched) {
  EXPECT_THROW(with_context("ctx", [] { throw std::runtime_error("bug"); }), std::runtime_error);
}

TEST(ErrorDeathTest, PanicEndsWithStatus101) {
  EXPECT_EXIT(panic("broken invariant"), testing::ExitedWithCode(101), "internal error: broken invariant");
}

}  // namespace
}  // namespace malven
