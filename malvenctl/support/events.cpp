/*
 * Keeps live captures as a stack linked through outer_, with current at the innermost: the
 * constructor pushes and the destructor pops, so captures must end in reverse order of their
 * creation. emit() offers an event to current alone, and one rejected there reaches no outer
 * capture.
 */
#include "support/events.hpp"

namespace malven::events {

namespace {
Capture* current = nullptr;
}

Capture::Capture(Level most_verbose) : most_verbose_(most_verbose), outer_(current) { current = this; }

Capture::~Capture() { current = outer_; }

std::vector<std::string> Capture::messages() const {
  std::vector<std::string> out;
  out.reserve(events_.size());
  for (const auto& e : events_) out.push_back(e.message);
  return out;
}

bool enabled(Level level) { return current != nullptr && level <= current->most_verbose_; }

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  if (!enabled(level)) return;
  current->events_.push_back(Event{level, std::string(target), std::move(message), std::move(fields)});
}

}  // namespace malven::events
