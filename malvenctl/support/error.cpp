/*
 * Builds errors as a chain of messages with a parallel list of terminal forms, and renders the
 * chain either raw or escaped. what() must return a pointer that stays valid, so the joined text
 * is cached in what_ and refresh() has to run after each change to the chain. panic() bypasses all
 * this and ends the process directly.
 */
#include "support/error.hpp"

#include <string.h>
#include <unistd.h>

#include <cstdlib>

#include "support/os/write_all.hpp"
#include "support/quoting.hpp"

namespace malven {

Error::Error(std::string message) : chain_{std::move(message)}, terminal_forms_(1) { refresh(); }

Error::Error(int errnum, std::string message) : chain_{std::move(message)}, terminal_forms_(1), os_code_(errnum) {
  refresh();
}

Error Error::os(int errnum) { return Error(errnum, os_error_text(errnum)); }

Error Error::os_with_message(int errnum, std::string message) { return Error(errnum, std::move(message)); }

Error Error::with_tool_output(std::string headline, std::string_view output, std::span<const std::string> echoed) {
  Error e(headline + "\n" + std::string(output));
  // The chain keeps the raw text for full(); only the terminal form set next is escaped.
  e.terminal_forms_.front() = escape_for_terminal(headline) + "\n" + escape_tool_output(output, echoed);
  return e;
}

Error& Error::context(std::string message) & {
  chain_.insert(chain_.begin(), std::move(message));
  // Both vectors grow at the front together, because for_terminal() pairs them by index. The empty
  // string marks a message without a form of its own.
  terminal_forms_.insert(terminal_forms_.begin(), std::string());
  refresh();
  return *this;
}

Error&& Error::context(std::string message) && {
  context(std::move(message));
  return std::move(*this);
}

std::string Error::full() const {
  std::string out;
  for (const auto& m : chain_) {
    // The address test covers an empty first message: the chain {"", "x"} gives ": x", where
    // testing out alone would drop the separator.
    if (!out.empty() || &m != &chain_.front()) out += ": ";
    out += m;
  }
  return out;
}

std::string Error::for_terminal() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += terminal_forms_[i].empty() ? escape_for_terminal(chain_[i]) : terminal_forms_[i];
  }
  return out;
}

void Error::refresh() { what_ = full(); }

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be
  // in buf.
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  std::string out = text ? text : "Unknown error";
  out += " (os error ";
  out += std::to_string(errnum);
  out += ")";
  return out;
}

void panic(std::string_view message) {
  std::string line = "internal error: ";
  // The text of an exception may quote its input (a JSON parser's does).
  line += escape_for_terminal(message);
  line += "\n";
  write_all_best_effort(STDERR_FILENO, line);
  // _Exit runs no destructors or atexit handlers and need not flush stdio, so the line is written
  // straight to the descriptor beforehand.
  std::_Exit(kPanicExitStatus);
}

}  // namespace malven
