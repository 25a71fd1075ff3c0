// A command to start: program, arguments, working directory, environment
// changes and the set-up of the three standard streams. It is always
// started from an argument vector, never through a shell.
//
//   Command cmd("lsblk");
//   cmd.args({"--json", "--output", "NAME,PATH"}).set_stdin(Stdio::null());
//   int status = cmd.status();   // raw wait status; throws when it cannot start
//
// The child gets only descriptors 0, 1 and 2: everything this program opens
// is close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/os/owned_fd.hpp"

namespace malven {

// How one standard stream of the child is set up.
class Stdio {
 public:
  enum class Kind { Inherit, Null, File };

  // The stream of this process (the default).
  static Stdio inherit() { return Stdio(Kind::Inherit, OwnedFd()); }
  // /dev/null.
  static Stdio null() { return Stdio(Kind::Null, OwnedFd()); }
  // An open file; the command owns the descriptor from now on.
  static Stdio from_fd(OwnedFd fd);

  Kind kind() const { return kind_; }
  int fd() const { return fd_.get(); }

 private:
  Stdio(Kind kind, OwnedFd fd) : kind_(kind), fd_(std::move(fd)) {}
  Kind kind_;
  OwnedFd fd_;
};

class Command {
 public:
  explicit Command(std::string program);

  Command& arg(std::string argument);
  Command& args(std::initializer_list<std::string> arguments);
  Command& args(const std::vector<std::string>& arguments);

  // Working directory by path, or by a directory descriptor that the
  // command takes over (closed when the command goes away). The child
  // changes into it after it is created and before the program runs; when
  // that fails, starting fails with the system's error.
  Command& current_dir(std::string path);
  Command& cwd_fd(OwnedFd dir);
  // The same with a descriptor that stays the caller's.
  Command& cwd_fd_borrowed(int dir);

  Command& env(std::string name, std::string value);
  Command& env_remove(std::string name);
  Command& env_clear();

  Command& set_stdin(Stdio stdio);
  Command& set_stdout(Stdio stdio);
  Command& set_stderr(Stdio stdio);

  const std::string& program() const { return program_; }
  // The arguments after the program name.
  const std::vector<std::string>& get_args() const { return args_; }

  // Starts the program (looked up in PATH when its name has no slash) and
  // waits for it. Returns the raw wait status (0 is success; a program that
  // exits with code 1 gives 256, one killed by signal 9 gives 9). Throws
  // the system's error when the program cannot be started.
  int status();

  // A multi-line description of everything that was set: program,
  // arguments, working directory, environment changes and streams.
  std::string describe() const;

  // How many processes all commands of this program have started so far
  // (every command is exactly one process: no shell in between).
  static std::uint64_t processes_started();

 private:
  std::vector<std::string> build_environment() const;

  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::string> cwd_path_;
  OwnedFd cwd_owned_;
  int cwd_fd_ = -1;
  bool env_clear_ = false;
  std::map<std::string, std::optional<std::string>> env_changes_;  // nullopt: removed
  Stdio stdin_ = Stdio::inherit();
  Stdio stdout_ = Stdio::inherit();
  Stdio stderr_ = Stdio::inherit();
};

}  // namespace malven
