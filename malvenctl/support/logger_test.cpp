/*
 * Tests the logger at three levels: the directive parser alone, Logger objects built directly or
 * through from_settings, and the process-wide functions. Recorder stands in for standard error by
 * appending the lines to a string, so that complete output can be compared. The last test changes
 * process-wide state and has to uninstall its logger before its Recorder goes away.
 */
#include "support/logger.hpp"

#include <gtest/gtest.h>

namespace malven {
namespace {

struct Recorder {
  std::string text;
  // The writer holds a pointer to this Recorder, which must therefore stay in place and outlive
  // each logger that uses it.
  Logger::Writer writer() {
    return [this](std::string_view line) { text.append(line); };
  }
};

TEST(Logger, VerbosityToLevel) {
  // The index is the -v count; from 3 on the level stays at Trace.
  const Level want[] = {Level::Warn, Level::Info, Level::Debug, Level::Trace, Level::Trace, Level::Trace};
  for (unsigned v = 0; v < 6; ++v) EXPECT_EQ(Logger::level_for_verbosity(v), want[v]) << v;
  EXPECT_EQ(Logger::level_for_verbosity(255), Level::Trace);
}

TEST(Logger, LineLayout) {
  Recorder r;
  // Not coloured, so the expected text shows the bare layout: "WARN" is filled up to five
  // characters, "ERROR" needs no filling.
  Logger plain({{"malvend", Level::Trace}}, false, r.writer());
  plain.log(Level::Warn, "malvend::efi", "Skipping \"x\"");
  plain.log(Level::Error, "malvend", "bad");
  plain.log(Level::Trace, "malvend", "executing cli");
  EXPECT_EQ(r.text, "[WARN  malvend::efi] Skipping \"x\"\n[ERROR malvend] bad\n[TRACE malvend] executing cli\n");

  Logger coloured({{"malvend", Level::Trace}}, true, r.writer());
  // The filling blank sits before the colour reset, and the separating blank after it.
  EXPECT_EQ(coloured.format(Level::Info, "malvend", "m"), "[\x1b[32mINFO \x1b[0m malvend] m\n");
}

// A record is one line whatever its message holds: control characters
// (names, versions, a tool's output) are escaped, backslashes are not.
TEST(Logger, MessagesKeepToOneLineWithoutControls) {
  // Only format is called, so the writer can discard its input.
  Logger plain({{"malvend", Level::Trace}}, false, [](std::string_view) {});
  EXPECT_EQ(plain.format(Level::Debug, "malvend::efi", "Creating 'a\\b\x1b[2J'\nnext\r"),
            "[DEBUG malvend::efi] Creating 'a\\b\\u{1b}[2J'\\nnext\\r\n");
}

TEST(Logger, FilterTable) {
  struct Case {
    unsigned verbosity;
    const char* filter;
    Level level;
    const char* target;
    bool shown;
  };
  // Each row asks whether one record passes under one -v count and filter. With
  // "malvend::efi=loud" the entry is dropped, so a Debug record for malvend::efi falls back to
  // "malvend" at Warn and is hidden, while the valid entry for malvend::bios shows its own.
  const Case cases[] = {
      {0, nullptr, Level::Warn, "malvend", true},
      {0, nullptr, Level::Info, "malvend", false},
      {0, nullptr, Level::Error, "malvend::efi", true},
      {1, nullptr, Level::Info, "malvend::bios", true},
      {1, nullptr, Level::Debug, "malvend::bios", false},
      {2, nullptr, Level::Debug, "malvend", true},
      {2, nullptr, Level::Trace, "malvend", false},
      {3, nullptr, Level::Trace, "malvend::efi", true},
      {9, nullptr, Level::Trace, "malvend", true},
      // Targets outside the program's own are not let through by -v.
      {3, nullptr, Level::Error, "other", false},
      {3, nullptr, Level::Error, "malvendx", false},
      // A more specific directive overrides the -v level for its subtree.
      {0, "malvend::efi=trace", Level::Trace, "malvend::efi", true},
      {0, "malvend::efi=trace", Level::Trace, "malvend::efi::esp", true},
      {0, "malvend::efi=trace", Level::Info, "malvend::bios", false},
      {3, "malvend::efi=off", Level::Error, "malvend::efi", false},
      {3, "malvend::efi=oFf", Level::Error, "malvend::efi", false},
      {3, "malvend::efi", Level::Trace, "malvend::efi", true},
      // A directive for "malvend" itself is replaced by the -v level.
      {0, "malvend=trace", Level::Info, "malvend", false},
      {3, "malvend=off", Level::Trace, "malvend", true},
      // A bare level applies to targets nothing else matches.
      {0, "info", Level::Info, "other", true},
      {0, "info", Level::Info, "malvend", false},
      // Invalid entries are skipped; the rest still applies.
      {0, "malvend::efi=loud,malvend::bios=debug", Level::Debug, "malvend::bios", true},
      {0, "malvend::efi=loud,malvend::bios=debug", Level::Debug, "malvend::efi", false},
  };
  for (const auto& c : cases) {
    // Going through from_settings includes the replacement of "malvend" in the check. The style
    // "never" avoids asking about the terminal and has no effect on filtering.
    const Logger logger = Logger::from_settings(c.verbosity, c.filter, "never");
    EXPECT_EQ(logger.enabled(c.level, c.target), c.shown)
        << "v=" << c.verbosity << " filter=" << (c.filter ? c.filter : "<unset>") << " " << level_name(c.level) << " "
        << c.target;
  }
}

TEST(Logger, InvalidDirectivesAreReported) {
  std::vector<std::string> problems;
  // Three entries fail, each for its own reason: "a=b=c" has a second '=', "x=" has no level and
  // "=info" has no target. Blanks around names, levels and '=' are trimmed, and "DEBUG" is read
  // whatever its case.
  const auto d = parse_log_directives(" warn , a=b=c, x=, =info, malvend::efi = DEBUG ", &problems);
  // Stops here on a wrong count, because the lines below index both entries.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].target, "");
  EXPECT_EQ(d[0].level, Level::Warn);
  EXPECT_EQ(d[1].target, "malvend::efi");
  EXPECT_EQ(d[1].level, Level::Debug);
  EXPECT_EQ(problems.size(), 3u);
}

TEST(Logger, ProcessWideLogger) {
  Recorder r;
  log_error("malvend", "before install");  // nothing installed yet: dropped
  // The installed logger now writes into r, a local variable, until it is uninstalled below.
  install_logger(Logger({{"malvend", Level::Info}}, false, r.writer()));
  log_info("malvend", "{} {}", 1, "two");
  log_debug("malvend", "hidden {}", 3);
  // A target below "malvend" takes over its Info level.
  EXPECT_TRUE(log_enabled(Level::Info, "malvend::efi"));
  EXPECT_FALSE(log_enabled(Level::Debug, "malvend"));
  uninstall_logger();
  log_error("malvend", "after uninstall");
  // Exactly one of the four records arrives: the others come before installation, below the level,
  // or after removal.
  EXPECT_EQ(r.text, "[INFO  malvend] 1 two\n");
  EXPECT_FALSE(log_enabled(Level::Error, "malvend"));
}

}  // namespace
}  // namespace malven
