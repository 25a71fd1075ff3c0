/*
 * Checks how errors gather context on their way up and how they read once rendered. The first
 * tests follow the chain, the errno value and the lazily built message through with_context and
 * with_context_fn. The later ones compare the raw text with the terminal form and run panic() to
 * its exit status.
 */
#include "support/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace malven {
namespace {

TEST(Error, ChainIsOutermostFirstAndJoinedByColon) {
  try {
    // The inner with_context catches first and puts "copying files" in front of the cause; the
    // outer one then puts "Updating EFI" in front of both.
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
  // Context changes only the messages; the errno value given at construction stays.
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
  // The body's result comes back through the wrapper, and make is not called on this path.
  EXPECT_EQ(with_context_fn(make, [] { return 7; }), 7);
  EXPECT_EQ(built, 0);
  EXPECT_THROW(with_context_fn(make, []() -> int { throw Error("x"); }), Error);
  EXPECT_EQ(built, 1);
}

TEST(Error, OtherExceptionsPassThroughUntouched) {
  // The wrapper catches Error alone, so a std::runtime_error keeps its type and gains no context.
  EXPECT_THROW(with_context("ctx", [] { throw std::runtime_error("bug"); }), std::runtime_error);
}

// On a terminal no message from outside can begin a line: line feeds and
// other control characters are escaped in every message, except the line
// feeds between the lines of a tool's output.
TEST(Error, ForTerminalKeepsOnlyTheLinesOfAToolsOutput) {
  // Holds a line feed, which could fake a new output line, and an escape sequence that clears the
  // screen.
  const std::string forged = "x.efi\nerror: forged\x1b[2J";
  // The same text stands in the headline, the tool's output and the context. Passing it as echoed
  // gets its line feed escaped inside the output too, while the feed after "device" still
  // separates lines.
  Error e =
      Error::with_tool_output("Subprocess failed: " + forged, "lsblk: " + forged + ": not a block device\nsecond\n",
                              std::vector<std::string>{forged})
          .context("Listing " + forged);
  EXPECT_EQ(e.full(), "Listing " + forged + ": Subprocess failed: " + forged + "\nlsblk: " + forged +
                          ": not a block device\nsecond\n");
  EXPECT_EQ(e.for_terminal(),
            "Listing x.efi\\nerror: forged\\u{1b}[2J: Subprocess failed: x.efi\\nerror: forged\\u{1b}[2J\n"
            "lsblk: x.efi\\nerror: forged\\u{1b}[2J: not a block device\nsecond\n");
  // A message with no terminal form of its own is escaped whole, line feed included.
  EXPECT_EQ(Error("a\tb\nc").for_terminal(), "a\\tb\\nc");
}

TEST(ErrorDeathTest, PanicEndsWithStatus101) {
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run; the
  // text is matched against the child's standard error.
  EXPECT_EXIT(panic("broken invariant"), testing::ExitedWithCode(101), "internal error: broken invariant");
}

}  // namespace
}  // namespace malven
