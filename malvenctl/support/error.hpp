// Error values of malvenctl: one exception type carrying a chain of
// messages, outermost first.
//
// Every failure in the program is a thrown malven::Error. A layer that
// knows what it was doing adds its own message in front of the chain; the
// program entry prints the whole chain joined by ": " and exits 1.
//
//   // An operating-system failure becomes the innermost message, in the
//   // standard form "No such file or directory (os error 2)":
//   int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
//   if (fd < 0) throw malven::Error::last_os();
//
//   // Adding context around a block of work (rethrows with the message
//   // put in front of the chain):
//   auto state = malven::with_context("Loading saved state", [&] {
//     return read_state(root);
//   });
//
//   // Or by hand, when the message is built from values:
//   try { ... } catch (malven::Error& e) {
//     throw e.context(fmt::format("opening sysroot '{}'", root));
//   }
//
//   // Testing the root cause:
//   catch (const malven::Error& e) { if (e.os_code() == ENOENT) ... }
//
// Anything else that escapes to the program entry (a std::exception that
// is not an Error, or a call of malven::panic) is an internal fault and
// ends the process with status 101.
#pragma once

#include <cerrno>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace malven {

class Error : public std::exception {
 public:
  // A new error whose only message is `message`.
  explicit Error(std::string message);

  // An operating-system error: "<strerror text> (os error N)".
  static Error os(int errnum);
  // The operating-system error in errno.
  static Error last_os() { return os(errno); }
  // An operating-system error kind with a message of our own instead of the
  // system's text (for example EACCES with "a path led outside of the
  // filesystem"); os_code() still answers errnum.
  static Error os_with_message(int errnum, std::string message);
  // A failed tool: `headline` (ours), a line feed and the tool's `output`
  // (its standard error, say). full() gives the message as it is; for a
  // terminal (for_terminal) the output keeps the line feeds between its
  // lines, every other control character escaped, and the texts of
  // `echoed` (arguments the tool may repeat) escaped whole
  // (escape_tool_output).
  static Error with_tool_output(std::string headline, std::string_view output,
                                std::span<const std::string> echoed = {});

  // Puts `message` in front of the chain (it becomes the outermost).
  Error& context(std::string message) &;
  Error&& context(std::string message) &&;

  // The messages, outermost first; never empty.
  const std::vector<std::string>& chain() const { return chain_; }
  // The outermost message alone.
  const std::string& message() const { return chain_.front(); }
  // The innermost message (the cause).
  const std::string& root_cause() const { return chain_.back(); }
  // The whole chain joined by ": ".
  std::string full() const;
  // errno of the innermost cause when it is an operating-system error,
  // else 0.
  int os_code() const { return os_code_; }

  // The whole chain for a terminal, joined by ": ": every message with its
  // control characters escaped, line feeds included, except the line
  // feeds between a tool's output lines (with_tool_output). So no text
  // from outside (a file name, an argument) can begin a line.
  std::string for_terminal() const;

  // The whole chain, like full().
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Error(int errnum, std::string message);
  void refresh();

  std::vector<std::string> chain_;
  // For each message, its form for a terminal when the message has one of
  // its own (a tool's output); empty otherwise.
  std::vector<std::string> terminal_forms_;
  int os_code_ = 0;
  std::string what_;
};

// The system's text for errno value `errnum` followed by " (os error N)".
std::string os_error_text(int errnum);

// Runs `body`; an Error it throws gets `message` as new outermost context.
template <class F>
auto with_context(std::string_view message, F&& body) -> decltype(body()) {
  try {
    return std::forward<F>(body)();
  } catch (Error& e) {
    e.context(std::string(message));
    throw;
  }
}

// Like with_context, with the message computed only on failure.
template <class M, class F>
auto with_context_fn(M&& make_message, F&& body) -> decltype(body()) {
  try {
    return std::forward<F>(body)();
  } catch (Error& e) {
    e.context(std::string(make_message()));
    throw;
  }
}

// A broken invariant: prints "internal error: <message>" on standard error
// and ends the process with status 101.
[[noreturn]] void panic(std::string_view message);

// Exit status of an internal fault.
inline constexpr int kPanicExitStatus = 101;

}  // namespace malven
