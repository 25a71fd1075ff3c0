/*
 * Checks which events reach a Capture and which are dropped. Each capture is a local variable, so
 * its destructor removes the sink again at the end of its scope and no test sees the sink of
 * another.
 */
#include "support/events.hpp"

#include <gtest/gtest.h>

namespace malven::events {
namespace {

TEST(Events, NothingIsEnabledWithoutASink) {
  for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) EXPECT_FALSE(enabled(l));
  emit(Level::Error, "malvend", "dropped");  // must not crash without a sink
}

TEST(Events, CaptureReceivesEventsUpToItsLevel) {
  Capture capture(Level::Debug);
  EXPECT_TRUE(enabled(Level::Debug));
  EXPECT_FALSE(enabled(Level::Trace));
  emit(Level::Trace, "malvend::command", "exec: \"ls\"");
  emit(Level::Debug, "malvend::command", "exec: \"lsblk\"");
  emit(Level::Warn, "malvend::blockdev", "filled in", {{"device", "/dev/sda1"}, {"fstype", "vfat"}});
  // Three events went out, but Trace is more verbose than Debug and was dropped; Warn is less
  // verbose and was kept.
  ASSERT_EQ(capture.events().size(), 2u);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"exec: \"lsblk\"", "filled in"}));
  const Event& e = capture.events()[1];
  EXPECT_EQ(e.level, Level::Warn);
  EXPECT_EQ(e.target, "malvend::blockdev");
  EXPECT_EQ(e.fields, (std::vector<Field>{{"device", "/dev/sda1"}, {"fstype", "vfat"}}));
}

TEST(Events, InnermostCaptureWinsAndTheOuterComesBack) {
  Capture outer(Level::Trace);
  {
    Capture inner(Level::Info);
    emit(Level::Info, "malvend", "inner");
    // An event the inner capture rejects is not passed on: the outer one ends up holding "outer"
    // alone.
    emit(Level::Trace, "malvend", "filtered by inner");
    EXPECT_EQ(inner.messages(), std::vector<std::string>{"inner"});
  }
  emit(Level::Trace, "malvend", "outer");
  EXPECT_EQ(outer.messages(), std::vector<std::string>{"outer"});
}

}  // namespace
}  // namespace malven::events
