/*
 * Collects a program, its arguments, directory, environment and standard streams through chained
 * setters, then runs it with posix_spawnp and waits for it to end. The setters only store values;
 * status turns them into spawn actions, attributes and pointer arrays, which must stay alive until
 * the spawn call returns. Running does not consume the stored settings. describe renders the same
 * settings as text without starting anything.
 */
#include "support/os/process_command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/os/retry_eintr.hpp"
#include "support/quoting.hpp"

extern char** environ;

namespace malven {
namespace {

// Shared by all commands of the process and raised only after a successful spawn, so a program
// that could not be started is not counted.
std::uint64_t started = 0;

// posix_spawn file actions and attributes, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    // The posix_spawn functions return the error number instead of setting errno, so it is passed
    // on directly.
    if (int e = posix_spawn_file_actions_init(&actions)) throw Error::os(e);
    if (int e = posix_spawnattr_init(&attr)) {
      // The destructor does not run for an object whose constructor throws, so the part already
      // initialised is released here.
      posix_spawn_file_actions_destroy(&actions);
      throw Error::os(e);
    }
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void check(int e) {
  if (e != 0) throw Error::os(e);
}

void add_stream(posix_spawn_file_actions_t* actions, const Stdio& stdio, int target) {
  switch (stdio.kind()) {
    case Stdio::Kind::Inherit: break;
    case Stdio::Kind::Null:
      // The child reads from /dev/null on descriptor 0 and writes to it on the other two.
      check(posix_spawn_file_actions_addopen(actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0));
      break;
    case Stdio::Kind::File:
      // dup2 leaves the copy without close-on-exec, so the program keeps it.
      check(posix_spawn_file_actions_adddup2(actions, stdio.fd(), target));
      break;
  }
}

std::string describe_stdio(const Stdio& s) {
  switch (s.kind()) {
    case Stdio::Kind::Inherit: return "Inherit";
    case Stdio::Kind::Null: return "Null";
    case Stdio::Kind::File: return "File { fd: " + std::to_string(s.fd()) + " }";
  }
  return "?";
}

}  // namespace

// For example, a file held on descriptor 1 and meant for stderr would be lost: the action for
// stdout replaces 1 first, and copying 1 to 2 would then duplicate the wrong file.
Stdio Stdio::from_fd(OwnedFd fd) {
  // Keep it clear of 0, 1 and 2, which the child's set-up overwrites.
  if (fd.get() >= 0 && fd.get() <= 2) fd = fd.try_clone();
  return Stdio(Kind::File, std::move(fd));
}

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string argument) {
  args_.push_back(std::move(argument));
  return *this;
}

Command& Command::args(std::initializer_list<std::string> arguments) {
  args_.insert(args_.end(), arguments.begin(), arguments.end());
  return *this;
}

Command& Command::args(const std::vector<std::string>& arguments) {
  args_.insert(args_.end(), arguments.begin(), arguments.end());
  return *this;
}

Command& Command::current_dir(std::string path) {
  cwd_path_ = std::move(path);
  // The three directory setters clear one another's fields, so the last call wins and at most one
  // directory action is added.
  cwd_owned_.reset();
  cwd_fd_ = -1;
  return *this;
}

Command& Command::cwd_fd(OwnedFd dir) {
  cwd_path_.reset();
  // The number is read before the move, which leaves dir holding -1.
  cwd_fd_ = dir.get();
  cwd_owned_ = std::move(dir);
  return *this;
}

// Ownership stays with the caller, who must keep the descriptor open until status has started the
// child.
Command& Command::cwd_fd_borrowed(int dir) {
  cwd_path_.reset();
  cwd_owned_.reset();
  cwd_fd_ = dir;
  return *this;
}

Command& Command::env(std::string name, std::string value) {
  env_changes_[std::move(name)] = std::move(value);
  return *this;
}

Command& Command::env_remove(std::string name) {
  // The empty value is kept as a marker, so that build_environment drops a variable inherited from
  // this process.
  env_changes_[std::move(name)] = std::nullopt;
  return *this;
}

Command& Command::env_clear() {
  env_clear_ = true;
  // Changes made earlier are dropped too; those made after this call still apply.
  env_changes_.clear();
  return *this;
}

Command& Command::set_stdin(Stdio stdio) {
  stdin_ = std::move(stdio);
  return *this;
}

Command& Command::set_stdout(Stdio stdio) {
  stdout_ = std::move(stdio);
  return *this;
}

Command& Command::set_stderr(Stdio stdio) {
  stderr_ = std::move(stdio);
  return *this;
}

std::vector<std::string> Command::build_environment() const {
  std::map<std::string, std::string> vars;
  if (!env_clear_) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      // Splits at the first "=", so A=b=c gives A the value b=c. emplace keeps the first of
      // several entries with the same name.
      vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : env_changes_) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

int Command::status() {
  // What this program printed so far comes before anything the tool
  // prints, also when both go to the same file.
  std::fflush(stdout);
  SpawnSetup setup;
  add_stream(&setup.actions, stdin_, 0);
  add_stream(&setup.actions, stdout_, 1);
  add_stream(&setup.actions, stderr_, 2);
  // Actions run in the child in the order they were added, so the streams are in place before the
  // directory changes.
  if (cwd_path_) check(posix_spawn_file_actions_addchdir_np(&setup.actions, cwd_path_->c_str()));
  if (cwd_fd_ >= 0) check(posix_spawn_file_actions_addfchdir_np(&setup.actions, cwd_fd_));

  // The child starts with no blocked signals and the default action for
  // SIGPIPE, whatever this process did with them.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  check(posix_spawnattr_setsigmask(&setup.attr, &none));
  check(posix_spawnattr_setsigdefault(&setup.attr, &defaults));
  check(posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

  std::vector<char*> argv;
  // Two extra places: the program's name in front and the closing null pointer.
  argv.reserve(args_.size() + 2);
  argv.push_back(const_cast<char*>(program_.c_str()));
  for (const auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (env_clear_ || !env_changes_.empty()) {
    // env_storage is complete before any pointer into it is taken, since growing it later could
    // move the strings.
    env_storage = build_environment();
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid;
  // posix_spawnp reports a failed exec or working-directory change of the
  // child as its own result.
  if (int e = posix_spawnp(&pid, program_.c_str(), &setup.actions, &setup.attr, argv.data(), env)) {
    throw Error::os(e);
  }
  ++started;
  int wait_status = 0;
  // Without the retry, a signal arriving during the wait would end it early and leave the child
  // uncollected.
  if (retry_eintr([&] { return ::waitpid(pid, &wait_status, 0); }) < 0) throw Error::last_os();
  // This is the raw wait status, not the exit code: on Linux an exit with 3 arrives as 768, so
  // callers need WIFEXITED and WEXITSTATUS.
  return wait_status;
}

std::string Command::describe() const {
  std::string out = "Command {\n    program: " + quote(program_) + ",\n    args: [\n";
  // The program appears again as the first argument because status passes it as argv[0].
  out += "        " + quote(program_) + ",\n";
  for (const auto& a : args_) out += "        " + quote(a) + ",\n";
  out += "    ],\n";
  if (cwd_path_) out += "    cwd: " + quote(*cwd_path_) + ",\n";
  if (cwd_fd_ >= 0) out += "    cwd: directory descriptor " + std::to_string(cwd_fd_) + ",\n";
  if (env_clear_ || !env_changes_.empty()) {
    out += std::string("    env: {") + (env_clear_ ? " (cleared)" : "") + "\n";
    for (const auto& [name, value] : env_changes_) {
      out += "        " + quote(name) + ": " + (value ? quote(*value) : "(removed)") + ",\n";
    }
    out += "    },\n";
  }
  if (stdin_.kind() != Stdio::Kind::Inherit) out += "    stdin: " + describe_stdio(stdin_) + ",\n";
  if (stdout_.kind() != Stdio::Kind::Inherit) out += "    stdout: " + describe_stdio(stdout_) + ",\n";
  if (stderr_.kind() != Stdio::Kind::Inherit) out += "    stderr: " + describe_stdio(stderr_) + ",\n";
  out += "}";
  return out;
}

std::uint64_t Command::processes_started() { return started; }

}  // namespace malven
