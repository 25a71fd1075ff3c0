#include "support/os/command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "support/os/read_to_end.hpp"
#include "support/os/retry_eintr.hpp"
#include "support/os/write_all.hpp"
#include "support/events.hpp"
#include "support/quoting.hpp"
#include "support/utf8.hpp"

namespace malven::command {
namespace {

constexpr std::string_view kTarget = "malvend::command";

std::string command_line(const Command& cmd) { return "exec: " + quote_command(cmd.program(), cmd.get_args()); }

void emit_exec_trace(const Command& cmd) {
  if (events::enabled(Level::Trace)) events::emit(Level::Trace, kTarget, command_line(cmd));
}

// Reads exactly `len` bytes at the current offset.
void read_exact(int fd, char* out, size_t len) {
  while (len > 0) {
    ssize_t n = retry_eintr([&] { return ::read(fd, out, len); });
    if (n < 0) throw Error::last_os();
    if (n == 0) throw Error("failed to fill whole buffer");
    out += n;
    len -= static_cast<size_t>(n);
  }
}

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// One of the command's streams set to a copy of a capture file for as long
// as it lives; then the stream is inherited again.
class CapturedStream {
 public:
  using Setter = Command& (Command::*)(Stdio);
  CapturedStream(Command& cmd, Setter set, const OwnedFd& file) : cmd_(cmd), set_(set) {
    (cmd_.*set_)(Stdio::from_fd(file.try_clone()));
  }
  ~CapturedStream() { (cmd_.*set_)(Stdio::inherit()); }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

 private:
  Command& cmd_;
  Setter set_;
};

}  // namespace

OutputReader::OutputReader(OwnedFd file) : std::istream(nullptr), buffer_(std::move(file)) {
  rdbuf(&buffer_);
  // A read error is not the end of the output: the stream passes the
  // system's error on to the reader.
  exceptions(std::ios::badbit);
}

OutputReader::Buffer::int_type OutputReader::Buffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  const ssize_t n = retry_eintr([&] { return ::read(file_.get(), buffer_, sizeof buffer_); });
  if (n < 0) {
    error_ = errno;
    throw Error::os(error_);
  }
  if (n == 0) return traits_type::eof();
  setg(buffer_, buffer_, buffer_ + n);
  return traits_type::to_int_type(*gptr());
}

std::string OutputReader::Buffer::take_buffered() {
  std::string out(gptr(), egptr());
  setg(buffer_, buffer_, buffer_);
  return out;
}

std::string OutputReader::read_to_end() { return buffer_.take_buffered() + malven::read_to_end(buffer_.fd()); }

std::string exit_status_debug(int wait_status) {
  return "ExitStatus(unix_wait_status(" + std::to_string(wait_status) + "))";
}

OwnedFd anonymous_tempfile() {
  const std::string dir = temp_dir();
  int fd = retry_eintr([&] { return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
  if (fd >= 0) return OwnedFd(fd);
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw Error::last_os();
  // A file system without unnamed files: create a file and unlink it at once.
  std::string templ = dir + "/.malvend-XXXXXX";
  fd = retry_eintr([&] { return ::mkostemp(templ.data(), O_CLOEXEC); });
  if (fd < 0) throw Error::last_os();
  OwnedFd owned(fd);
  if (::unlink(templ.c_str()) < 0) throw Error::last_os();
  return owned;
}

std::string path_argument(std::string_view path) {
  if (!path.empty() && path.front() == '-') return "./" + std::string(path);
  return std::string(path);
}

void require_program(std::string_view program) {
  const auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string_view::npos) {
    if (executable(std::string(program))) return;
    throw Error(fmt::format("Failed to find {}", quote(program)));
  }
  // posix_spawnp's search: PATH, or the system's default without it; an
  // empty entry is the working directory.
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  for (;;) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (executable((dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(program))) return;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  throw Error(fmt::format("Failed to find {} in PATH", quote(program)));
}

Command& log_debug(Command& cmd) {
  // A trace-level receiver gets the line from the runner itself.
  if (!events::enabled(Level::Trace)) events::emit(Level::Debug, kTarget, command_line(cmd));
  return cmd;
}

void run_inherited(Command& cmd) {
  emit_exec_trace(cmd);
  int status = cmd.status();
  if (status != 0) throw Error("Subprocess failed: " + exit_status_debug(status));
}

void run_inherited_with_cmd_context(Command& cmd) {
  int status = cmd.status();
  if (status != 0) throw Error("Failed to run command: " + cmd.describe());
}

void check_status_with_stderr(int wait_status, OwnedFd stderr_file, std::span<const std::string> echoed) {
  OwnedFd file = std::move(stderr_file);  // closed on every path
  const int fd = file.get();
  std::string text;
  struct stat st {};
  size_t size = 0;
  if (::fstat(fd, &st) < 0) {
    events::emit(Level::Warn, kTarget, "failed to fstat: " + Error::last_os().full());
  } else {
    size = static_cast<size_t>(st.st_size);
  }
  const size_t n = std::min(size, kStderrTailBytes);
  std::string tail(n, '\0');
  try {
    if (::lseek(fd, -static_cast<off_t>(n), SEEK_END) < 0) throw Error::last_os();
    read_exact(fd, tail.data(), n);
    // A character cut at the start of the tail becomes U+FFFD.
    text = utf8::to_lossy(tail);
  } catch (const Error& e) {
    events::emit(Level::Warn, kTarget, "failed seek+read: " + e.full());
    text = "<failed to read stderr>";
  }
  file.reset();
  if (wait_status == 0) return;
  throw Error::with_tool_output("Subprocess failed: " + exit_status_debug(wait_status), text, echoed);
}

void run_capture_stderr(Command& cmd) {
  OwnedFd err = anonymous_tempfile();
  int status = 0;
  {
    // The command gives its copy of the file back on every path, a start
    // failure included: run again, it must not write into this file.
    CapturedStream captured(cmd, &Command::set_stderr, err);
    emit_exec_trace(cmd);
    status = cmd.status();
  }
  check_status_with_stderr(status, std::move(err), cmd.get_args());
}

void pass_on_stderr(int captured, const Command& cmd) {
  std::string text = escape_tool_output(read_from_start(captured), cmd.get_args());
  if (!text.empty() && text.back() != '\n') text += '\n';
  std::cerr << std::flush;
  write_all(STDERR_FILENO, text);
}

std::unique_ptr<OutputReader> run_get_output(Command& cmd) {
  OwnedFd out = anonymous_tempfile();
  {
    CapturedStream captured(cmd, &Command::set_stdout, out);
    run_capture_stderr(cmd);
  }
  if (::lseek(out.get(), 0, SEEK_SET) < 0) throw Error::last_os().context("seek");
  return std::make_unique<OutputReader>(std::move(out));
}

std::string run_get_string(Command& cmd) {
  std::string text = run_get_output(cmd)->read_to_end();
  if (!utf8::is_valid(text)) throw Error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace malven::command
