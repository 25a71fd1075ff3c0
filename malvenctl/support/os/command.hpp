// The command runner: how every outside tool is started, how its failure
// becomes an error value, and how its output is captured.
//
// Captured output never goes through a pipe: standard output and standard
// error go to anonymous temporary files that are read after the tool has
// exited, so a tool that writes a lot can never block on a full pipe. A
// failing tool's error carries the raw wait status and, for the capturing
// operations, the last 1024 bytes of its standard error:
//
//   Subprocess failed: ExitStatus(unix_wait_status(256))
//   lsblk: /dev/nope: not a block device
//
// Every command line is reported to the structured-event facade (target
// "malvend::command") as "exec: " and the quoted program and arguments.
//
//   Command cmd("findmnt");
//   cmd.args({"--json", "--target", command::path_argument(path)});
//   command::log_debug(cmd);
//   auto reader = command::run_get_output(cmd);   // std::istream over stdout
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>

#include "support/os/owned_fd.hpp"
#include "support/os/process_command.hpp"
#include "support/json_value.hpp"

namespace malven::command {

inline constexpr std::size_t kStderrTailBytes = 1024;
inline constexpr std::size_t kReaderBufferBytes = 8192;

// A tool's captured standard output, read from the start through an 8 KiB
// buffer. Owns the file; it vanishes when the reader goes away. A read
// error throws the system's error through the stream operations too.
class OutputReader : public std::istream {
 public:
  explicit OutputReader(OwnedFd file);
  // Everything from the current position to the end. Throws the system's
  // error on a read failure.
  std::string read_to_end();

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(OwnedFd file) : file_(std::move(file)) {}
    int fd() const { return file_.get(); }
    // Bytes still buffered; the caller consumes them.
    std::string take_buffered();
    int error() const { return error_; }

   protected:
    int_type underflow() override;

   private:
    OwnedFd file_;
    char buffer_[kReaderBufferBytes];
    int error_ = 0;
  };
  Buffer buffer_;
};

// The debug form of a raw wait status: "ExitStatus(unix_wait_status(256))".
std::string exit_status_debug(int wait_status);

// A file in the system's temporary directory that has no name (or loses
// it at once), readable and writable, close-on-exec.
OwnedFd anonymous_tempfile();

// A path as a tool's argument: a relative path that begins with "-" gets
// "./" in front, so that the tool can never take it for an option.
std::string path_argument(std::string_view path);

// Fails with "Failed to find <program> in PATH" ("Failed to find
// <program>" for a name with a slash; the name quoted) unless the runner
// could start the program: a name with a slash must be an executable
// file, any other name one in a directory of PATH (the system's default
// search path when PATH is not set). Asked before the
// first write of a step that needs the program.
void require_program(std::string_view program);

// Reports the command line at debug level, unless trace-level events are
// received (then the runner reports it at trace, and once is enough).
Command& log_debug(Command& cmd);

// Runs the tool with the streams as set (by default inherited). A start
// failure is the system's error as it is; a non-zero status fails with
// "Subprocess failed: <status>".
void run_inherited(Command& cmd);

// Like run_inherited without the event; a non-zero status fails with
// "Failed to run command: " and the whole command described.
void run_inherited_with_cmd_context(Command& cmd);

// Runs the tool with standard error captured; a non-zero status fails with
// "Subprocess failed: <status>", a line feed and the last 1024 bytes of
// standard error (invalid UTF-8 replaced by U+FFFD).
void run_capture_stderr(Command& cmd);

// Runs the tool with standard output and standard error captured (failure
// as run_capture_stderr) and returns a reader over standard output.
std::unique_ptr<OutputReader> run_get_output(Command& cmd);

// run_get_output read into text; output that is not UTF-8 fails with
// "stream did not contain valid UTF-8".
std::string run_get_string(Command& cmd);

// run_get_output parsed as one JSON document (only white space may follow
// it) and handed to `read_record`, which returns the caller's record. JSON
// errors come as the reader gives them, without context.
template <class F>
auto run_and_parse_json(Command& cmd, F&& read_record) {
  std::string text = run_get_output(cmd)->read_to_end();
  const json::Value doc = json::parse(text);
  return read_record(doc);
}

// Succeeds for status 0; otherwise fails with "Subprocess failed: <status>"
// followed by a line feed and the tail of the file (at most 1024 bytes, or
// "<failed to read stderr>" when it cannot be read), a tool's output as
// Error::with_tool_output shows it, with the texts of `echoed` (the
// tool's arguments) escaped whole. Always closes the file.
void check_status_with_stderr(int wait_status, OwnedFd stderr_file, std::span<const std::string> echoed = {});

// Passes a tool's captured standard error on to ours, line by line, as
// escape_tool_output shows it with the command's arguments as the echoed
// texts, ending in a line feed; a failing write is an error.
void pass_on_stderr(int captured, const Command& cmd);

}  // namespace malven::command
