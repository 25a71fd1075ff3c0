// Runs the built program under several names and checks what it prints
// and how it exits.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/os/retry_eintr.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  // Stays -1 when the program could not be spawned, which no exit status or signal of a real run
  // yields.
  int status = -1;
  std::string out;
  std::string err;
};

// Reads the bytes unchanged, so escape and carriage return characters reach the comparisons; a
// file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test a fresh temporary directory with links to the one built program. The links
// differ in their file name alone, so a difference in behaviour between them comes from argument
// 0.
class Entry : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place; the name is copied to
    // dir_ only after that.
    char tmpl[] = "/tmp/malvenctl-entry-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The last two names are near misses of "malvenctl", by suffix and by case. The tests expect
    // them to get the same command set as "malvend".
    for (const char* name : {"malvenctl", "malvend", "malvenctl.sh", "Malvenctl"}) {
      fs::create_symlink(MALVENCTL_BINARY, dir_ / name);
    }
  }
  // remove_all does not follow symbolic links, so the built program stays and only the links and
  // the captured output go.
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the program through the link `name` with `args` and extra
  // environment entries (NAME=value), the logger's colours off.
  Outcome run(const std::string& name, std::vector<std::string> args, std::vector<std::string> env = {},
              const std::string& stdout_path = "") {
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // Settings inherited from the caller's environment would change what the program does or
      // prints, so they are dropped and a test passes the ones it wants in `env`. "MALVEND_LOG"
      // has no equals sign here, so that it covers MALVEND_LOG_STYLE as well.
      if (entry.starts_with("FAILPOINTS=") || entry.starts_with("MALVEND_LOG") || entry.starts_with("INVOCATION_ID=") ||
          entry.starts_with("container=")) {
        continue;
      }
      envs.push_back(entry);
    }
    // The default style is added only if the test gives none. It is placed ahead of `env`, and
    // with two entries of one name getenv would normally find the first, hiding the test's value.
    bool style_given = false;
    for (const auto& e : env) style_given |= e.starts_with("MALVEND_LOG_STYLE=");
    if (!style_given) envs.push_back("MALVEND_LOG_STYLE=never");
    for (auto& e : env) envs.push_back(e);

    const std::string program = (dir_ / name).string();
    // Argument 0 is the full path of the link, and its last part selects the command set.
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    // The pointers refer to the strings' own buffers, so `args` must not be changed from here
    // until the spawn; the same holds for `envs` below.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Output goes to files rather than pipes: the parent waits for the child before it reads, and
    // a child filling a pipe would then block forever.
    const fs::path out = stdout_path.empty() ? dir_ / "stdout" : fs::path(stdout_path);
    const fs::path err = dir_ / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Outcome o;
    // posix_spawn returns the error number itself. There is no child to wait for in that case, so
    // the test is marked failed and the untouched Outcome goes back.
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn: " << rc;
      return o;
    }
    int status = 0;
    (void)malven::retry_eintr([&] { return ::waitpid(pid, &status, 0); });
    // A death by signal is mapped as shells do it: SIGABRT, number 6, becomes 134, which cannot be
    // confused with the statuses 0, 1 and 2 the tests expect.
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A stdout path chosen by the test is not read back: /dev/full, for one, delivers zero bytes
    // without end.
    o.out = stdout_path.empty() ? slurp(out) : "";
    o.err = slurp(err);
    return o;
  }

  fs::path dir_;
};

// Rows that change nothing on this machine: a container's status, an
// install from a source root that does not exist, a refused sysroot.
TEST_F(Entry, NameChoosesTheCommandSetAndFailuresExit1) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // The complete text, from the outermost context to the system's message; the rows using it show
  // that both command sets reach the same install code.
  const std::string no_source =
      "error: boot data installation failed: Opening source root \"/nonexistent/src\": No such file or directory "
      "(os error 2)\n";
  const Case cases[] = {
      {"malvenctl", {"status"}, 0, "Available components: BIOS EFI\n", ""},
      {"malvenctl", {"backend", "install", "--src-root", "/nonexistent/src", "/t"}, 1, "", no_source},
      {"malvend", {"install", "--src-root", "/nonexistent/src", "/t"}, 1, "", no_source},
      {"malvend",
       {"generate-update-metadata", "/sysroot"},
       1,
       "",
       "error: Using a non-default sysroot is not supported: /sysroot\n"},
      {"malvenctl",
       {"backend", "generate-update-metadata", "//"},
       1,
       "",
       "error: Using a non-default sysroot is not supported: //\n"},
      {"malvenctl.sh", {"install", "--src-root", "/nonexistent/src", "/t"}, 1, "", no_source},
      {"Malvenctl", {"install", "--src-root", "/nonexistent/src", "/t"}, 1, "", no_source},
  };
  for (const auto& c : cases) {
    // `run` strips an inherited container variable, so it is set here for the status row to behave
    // alike on any machine.
    const Outcome o = run(c.name, c.args, {"container=test"});
    EXPECT_EQ(o.status, c.status) << c.name;
    // Both streams are compared whole, so a stray log line fails the row too.
    EXPECT_EQ(o.err, c.err) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
  }
}

TEST_F(Entry, UsageErrorsHelpAndVersion) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    bool on_stdout;
    std::string needle;
  };
  // The "malvenctl.sh" row refuses "status", a verb that "malvenctl" accepts: the file name has to
  // match exactly to select the user set.
  const Case cases[] = {
      {"malvenctl", {}, 2, false, "Usage: malvenctl [OPTIONS] <COMMAND>"},
      {"malvenctl.sh", {"status"}, 2, false, "unrecognized subcommand 'status'"},
      {"malvend", {"install"}, 2, false, "<DEST_ROOT>"},
      {"malvenctl", {"-V"}, 0, true, "malvenctl 0.2.35\n"},
      {"malvend", {"--help"}, 0, true, "Malvend backend commands"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.name, c.args);
    EXPECT_EQ(o.status, c.status) << c.name;
    const std::string& printed = c.on_stdout ? o.out : o.err;
    const std::string& other = c.on_stdout ? o.err : o.out;
    EXPECT_NE(printed.find(c.needle), std::string::npos) << printed;
    // Text on the wrong stream fails here: usage errors belong on standard error alone, help and
    // version on standard output alone.
    EXPECT_EQ(other, "");
  }
}

// A word of the command line echoed by a usage error: its control
// characters escaped and nothing else (a backslash stays single).
TEST_F(Entry, UsageErrorsEscapeControlCharactersOfTheCommandLine) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string needle;
  };
  const Case cases[] = {
      {"malvenctl", {"\x1b[2Jx"}, "error: unrecognized subcommand '\\u{1b}[2Jx'\n"},
      {"malvenctl", {"help", "\x1b[2J"}, "error: unrecognized subcommand '\\u{1b}[2J'\n"},
      {"malvenctl", {"status", "--\x1b]0;title\x07"}, "error: unexpected argument '--\\u{1b}]0;title\\u{7}' found\n"},
      {"malvenctl", {"status", "--\x1b]0;title\x07"}, "tip: to pass '--\\u{1b}]0;title\\u{7}' as a value, use '-- "},
      {"malvenctl", {"status", "--json=\r\x1b[K"}, "error: unexpected value '\\r\\u{1b}[K' for '--json' found"},
      {"malvenctl", {"-\x1b"}, "error: unexpected argument '-\\u{1b}' found\n"},
      {"malvenctl", {"-\xc3\xa9"}, "error: unexpected argument '-\xc3\xa9' found\n"},  // the whole character
      {"malvenctl", {"a\\b\n"}, "error: unrecognized subcommand 'a\\b\\n'\n"},
      {"malvend", {"install", "/t", "\xc2\x9b[2J"}, "error: unexpected argument '\\u{9b}[2J' found\n"},
      {"malvend",
       {"install", "--device", "-\x1b", "/t"},
       "tip: to pass '-\\u{1b}' as a value, use '--device=-\\u{1b}'"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.name, c.args);
    EXPECT_EQ(o.status, 2) << c.needle;
    EXPECT_NE(o.err.find(c.needle), std::string::npos) << o.err;
    // Looks for raw control bytes anywhere in the output, not just near the needle. The line feed
    // is left out because the message itself ends its lines with it.
    for (const char control : {'\x1b', '\x07', '\r', '\x9b'})
      EXPECT_EQ(o.err.find(control), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(Entry, ExecutingCliIsTracedOnlyWithThreeV) {
  const std::string trace = "[TRACE malvend] executing cli\n";
  struct Case {
    std::vector<std::string> args;
    bool traced;
  };
  // The count of -v decides, not its position or spelling: two give no trace, three in one word
  // do, and four separate ones after the verb do as well.
  const Case cases[] = {
      {{"status"}, false},        {{"-vv", "status"}, false},
      {{"-vvv", "status"}, true}, {{"status", "-v", "-v", "-v", "-v"}, true},
      {{"-vvv", "frob"}, false},  // a usage error ends before the logger exists
  };
  for (const auto& c : cases) {
    const Outcome o = run("malvenctl", c.args, {"container=test"});
    // Position 0 is required, so the trace has to be the first thing on standard error; other
    // output may follow it.
    EXPECT_EQ(o.err.find(trace) == 0, c.traced) << o.err;
  }
  // The -v count sets the level of "malvend" over a filter directive for
  // the same target.
  const Outcome o = run("malvenctl", {"-vvv", "status"}, {"MALVEND_LOG=malvend=off", "container=test"});
  EXPECT_EQ(o.err.find(trace), 0u) << o.err;
}

TEST_F(Entry, Failpoints) {
  struct Case {
    std::string value;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Entries are separated by semicolons and matched by their full name: in the "second" row,
  // update::exchange does not fire for the point called update. A return without text uses the
  // message "synthetic failpoint".
  const Case cases[] = {
      {"update=return", {"update"}, 1, "error: synthetic failpoint\n"},
      {"update=return(disk on fire)", {"update"}, 1, "error: disk on fire\n"},
      {"update::exchange=return;update=return(second)", {"update"}, 1, "error: second\n"},
      // A value the facility cannot read stops the program before the
      // arguments are looked at, even a version request.
      {"update=explode",
       {"-V"},
       1,
       "error: Parsing FAILPOINTS: failpoint entry 'update=explode': unknown action 'explode' (expected return, "
       "return(text), sleep(ms) or off)\n"},
      {"update", {"-V"}, 1, "error: Parsing FAILPOINTS: failpoint entry 'update': expected name=action\n"},
      // Control characters of the environment never reach the terminal.
      {"update=\x1b[2J",
       {"-V"},
       1,
       "error: Parsing FAILPOINTS: failpoint entry 'update=\\u{1b}[2J': unknown action '\\u{1b}[2J' (expected return, "
       "return(text), sleep(ms) or off)\n"},
      {"update=return(\x1b[31mred\x07)", {"update"}, 1, "error: \\u{1b}[31mred\\u{7}\n"},
  };
  // The point is evaluated once the process runs inside the service
  // manager's unit (INVOCATION_ID), before anything is opened; the rows
  // where it does not fire run in the sandbox (commands_loop_disk_test).
  for (const auto& c : cases) {
    // INVOCATION_ID is set for the version rows too, where it makes no difference because the bad
    // value ends the program first.
    const Outcome o = run("malvenctl", c.args, {"FAILPOINTS=" + c.value, "INVOCATION_ID=test"});
    EXPECT_EQ(o.status, c.status) << c.value;
    EXPECT_EQ(o.err, c.err) << c.value;
    EXPECT_EQ(o.out, "") << c.value;
  }
}

TEST_F(Entry, LogStyleFromTheEnvironmentIsEscaped) {
  // -vvv makes sure something is logged. As the test supplies a style, `run` leaves out its own
  // "never" and the program sees this one.
  const Outcome o = run("malvenctl", {"-vvv", "status"}, {"MALVEND_LOG_STYLE=\x1b[2J", "container=test"});
  EXPECT_EQ(o.err.find('\x1b'), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("invalid log style '\\u{1b}[2J', using auto"), std::string::npos) << o.err;
}

// Help and version that cannot be written are failures.
TEST_F(Entry, AFailedWriteToStandardOutputExits1) {
  for (const char* arg : {"-V", "--help"}) {
    // Opening /dev/full succeeds but writing to it fails with ENOSPC, number 28. Both arguments
    // would otherwise exit with 0, so the 1 comes from the failed write.
    const Outcome o = run("malvenctl", {arg}, {}, "/dev/full");
    EXPECT_EQ(o.status, 1) << arg;
    EXPECT_EQ(o.err, "error: Writing standard output: No space left on device (os error 28)\n") << arg;
  }
}

}  // namespace
