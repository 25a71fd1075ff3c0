// Structured events: what the inspection helpers report about their work
// (command lines before they run, values filled in from other sources).
//
// The program installs no sink, so events are emitted and dropped; tests
// hold an events::Capture to receive them.
//
//   if (malven::events::enabled(Level::Trace)) ...
//   malven::events::emit(Level::Trace, "malvend::command",
//                        "exec: " + quote_command(program, args));
//   malven::events::emit(Level::Debug, "malvend::blockdev", "Filled in fstype",
//                        {{"device", "/dev/sda1"}, {"fstype", "vfat"}});
//
//   // in a test:
//   malven::events::Capture capture(Level::Debug);   // receives Error..Debug
//   run_something();
//   EXPECT_EQ(capture.events().at(0).message, "exec: \"lsblk\"");
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/level.hpp"

namespace malven::events {

struct Field {
  std::string name;
  std::string value;
  bool operator==(const Field&) const = default;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

// True when some sink receives events of `level` (never in the program
// itself, which installs none).
bool enabled(Level level);

// Hands the event to the sink, if one receives its level.
void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

// A sink that records every event up to `most_verbose` while it lives.
// Captures nest: the innermost receives the events. Single-threaded, like
// the program.
class Capture {
 public:
  explicit Capture(Level most_verbose = Level::Trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  const std::vector<Event>& events() const { return events_; }
  // The messages alone, in order.
  std::vector<std::string> messages() const;
  void clear() { events_.clear(); }

 private:
  friend void emit(Level, std::string_view, std::string, std::vector<Field>);
  friend bool enabled(Level);
  Level most_verbose_;
  Capture* outer_;
  std::vector<Event> events_;
};

}  // namespace malven::events
