/*
 * Runs the command runner against real child processes, many of them short sh scripts, and checks
 * the error text, the captured bytes and the events that come back. Expected messages carry the
 * raw wait status, so an exit code appears multiplied by 256 and a fatal signal as its plain
 * number. The capturing calls build on one another, from run_capture_stderr through run_get_output
 * to the text and JSON forms, so a case on an outer call exercises the inner ones too. The tests
 * need ordinary tools on PATH, a mounted /proc and a writable /tmp. One test changes the
 * process-wide SIGALRM handler and timer and puts them back.
 */
#include "support/os/command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "support/os/dir.hpp"
#include "support/os/dir_ext.hpp"
#include "support/error_of.hpp"
#include "support/events.hpp"
#include "support/json_read.hpp"

namespace malven::command {
namespace {

// The script is a single argument to sh -c, so its quoting is left to that shell and does not pass
// through a second one.
Command sh(const std::string& script) {
  Command cmd("sh");
  cmd.args({"-c", script});
  return cmd;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kE = "\xc3\xa9";                // é, two bytes
const std::string kReplacement = "\xef\xbf\xbd";  // U+FFFD

// An empty `expected` selects the success branch, so a failing case has to spell out its whole
// message, the final line feed included.
struct StderrCase {
  const char* what;
  std::string script;
  std::string expected;  // the whole message, empty when the call succeeds
};

// Every capturing operation reports a failing tool the same way.
TEST(RunCaptureStderr, FailureCarriesStatusAndTheTailOfStandardError) {
  // 5000 numbered bytes: the tail must be exactly the last 1024.
  std::string big;
  // The digits repeat with period ten and the tail starts at offset 5000 - 1024 = 3976, so it must
  // begin with 6. A tail shifted by one byte would begin with another digit and fail the
  // comparison.
  for (int i = 0; big.size() < 5000; ++i) big += std::to_string(i % 10);
  // In the cut case 600 two-byte characters and a line feed make 1201 bytes, so the tail starts at
  // offset 177, inside character 88 counted from zero. That leaves one stray byte, 511 whole
  // characters and the line feed: 1 + 1022 + 1 = 1024. The stray byte becomes one U+FFFD.
  const std::vector<StderrCase> cases = {
      {"success drops stderr", "echo noise >&2; exit 0", ""},
      {"exit 3", "echo boom >&2; exit 3", "Subprocess failed: ExitStatus(unix_wait_status(768))\nboom\n"},
      {"5000 bytes", "printf '%s' '" + big + "' >&2; exit 1",
       "Subprocess failed: ExitStatus(unix_wait_status(256))\n" + big.substr(5000 - 1024)},
      // 1201 bytes; the tail starts at the second byte of a character.
      {"cut character", "printf '%s\\n' '" + repeat(kE, 600) + "' >&2; exit 1",
       "Subprocess failed: ExitStatus(unix_wait_status(256))\n" + kReplacement + repeat(kE, 511) + "\n"},
      {"empty stderr", "exit 1", "Subprocess failed: ExitStatus(unix_wait_status(256))\n"},
      {"killed by signal 9", "echo dying >&2; kill -9 $$",
       "Subprocess failed: ExitStatus(unix_wait_status(9))\ndying\n"},
      {"invalid UTF-8", "printf 'a\\377b\\n' >&2; exit 1",
       "Subprocess failed: ExitStatus(unix_wait_status(256))\na" + kReplacement + "b\n"},
  };
  for (const auto& c : cases) {
    // run_get_output captures standard error by calling run_capture_stderr, so both must give the
    // same message although standard output is redirected as well.
    for (bool with_output : {false, true}) {
      Command cmd = sh(c.script);
      auto call = [&] {
        if (with_output)
          run_get_output(cmd);
        else
          run_capture_stderr(cmd);
      };
      if (c.expected.empty()) {
        EXPECT_NO_THROW(call()) << c.what;
        continue;
      }
      Error e = error_of(call);
      EXPECT_EQ(e.full(), c.expected) << c.what << (with_output ? " (run_get_output)" : "");
      // The tail belongs to the message itself; it is not a second error in the chain.
      EXPECT_EQ(e.chain().size(), 1u) << c.what;
    }
  }
}

// A tool that repeats an argument holding a line feed (a device name)
// cannot make it a line of its own on the terminal; its own lines stay
// lines.
TEST(RunCaptureStderr, AnEchoedArgumentStaysInsideItsLine) {
  Command cmd("sh");
  // With sh -c, the first argument after the script becomes $0, so the script can repeat it. The
  // runner passes its arguments on as echoed texts, which is why the line feed inside the name is
  // escaped while the one between the tool's two lines stays.
  cmd.args({"-c", "echo \"lsblk: $0: not a block device\" >&2; echo next >&2; exit 32", "/dev/x\nerror: forged"});
  const Error e = error_of([&] { run_capture_stderr(cmd); });
  EXPECT_EQ(e.for_terminal(),
            "Subprocess failed: ExitStatus(unix_wait_status(8192))\n"
            "lsblk: /dev/x\\nerror: forged: not a block device\nnext\n");
}

TEST(RunInherited, FailureNamesTheStatusOnly) {
  Command fail = sh("exit 1");
  EXPECT_EQ(error_of([&] { run_inherited(fail); }).full(), "Subprocess failed: ExitStatus(unix_wait_status(256))");
  Command ok = sh("exit 0");
  EXPECT_NO_THROW(run_inherited(ok));
}

TEST(RunInheritedWithCmdContext, FailureDescribesTheCommandNotTheStatus) {
  Command cmd = sh("exit 4");
  // The variable and the directory are set so that the description has more to show than the
  // program and its arguments.
  cmd.env("MALVEN_PROBE", "1").current_dir("/");
  Error e = error_of([&] { run_inherited_with_cmd_context(cmd); });
  ASSERT_EQ(e.chain().size(), 1u);
  const std::string& m = e.message();
  EXPECT_EQ(m.rfind("Failed to run command: ", 0), 0u) << m;
  for (const char* part : {"\"sh\"", "\"-c\"", "\"exit 4\"", "\"MALVEN_PROBE\"", "\"/\""}) {
    EXPECT_NE(m.find(part), std::string::npos) << part << " in " << m;
  }
  EXPECT_EQ(m.find("ExitStatus"), std::string::npos) << m;
}

TEST(Runner, MissingProgramFailsWithTheStartErrorItself) {
  // A program that cannot start has no wait status. The error leaves cmd.status() directly, before
  // any of these functions can add its own "failed" text.
  for (int op = 0; op < 4; ++op) {
    Command cmd("malven-no-such-program");
    Error e = error_of([&] {
      switch (op) {
        case 0: run_inherited(cmd); break;
        case 1: run_inherited_with_cmd_context(cmd); break;
        case 2: run_capture_stderr(cmd); break;
        case 3: run_get_string(cmd); break;
      }
    });
    EXPECT_EQ(e.full(), "No such file or directory (os error 2)") << op;
    EXPECT_EQ(e.os_code(), ENOENT);
  }
}

// A failed run gives the streams back: run again, the command writes
// where it did before, not into the last run's capture file.
TEST(Runner, AFailedCaptureLeavesTheCommandAsItWas) {
  for (int op = 0; op < 2; ++op) {
    // The two programs fail at different points: sh runs and exits with 3, while the missing one
    // throws during the start, so the streams are then given back by stack unwinding.
    for (const char* program : {"sh", "malven-no-such-program"}) {
      Command cmd(program);
      cmd.args({"-c", "echo out; echo err >&2; exit 3"});
      const std::string before = cmd.describe();
      // The cast gives both branches of the conditional the type void; run_get_output returns a
      // reader.
      EXPECT_THROW(op == 0 ? run_capture_stderr(cmd) : (void)run_get_output(cmd), Error) << program;
      EXPECT_EQ(cmd.describe(), before) << op << " " << program;
    }
  }
}

TEST(RunGetOutput, AReadErrorIsAnErrorNotTheEndOfTheOutput) {
  // A directory opens for reading, but reading it fails (EISDIR).
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  OutputReader reader{OwnedFd(dir)};
  std::string line;
  // getline catches what underflow throws, sets badbit and, because the reader enables exceptions
  // for badbit, rethrows the same Error. Without that setting the failure would look like an empty
  // last line.
  const Error e = error_of([&] { std::getline(reader, line); });
  EXPECT_EQ(e.os_code(), EISDIR) << e.full();
}

TEST(RunGetOutput, FiftyMebibytesOfOutputDoNotBlock) {
  // Far more than a pipe holds, on both streams at once.
  Command cmd = sh("head -c 52428800 /dev/zero; head -c 1048576 /dev/zero >&2");
  // The tool has already exited when this returns, with its output in temporary files. With two
  // pipes and no one reading, it would stop as soon as one was full.
  auto reader = run_get_output(cmd);
  std::string all = reader->read_to_end();
  EXPECT_EQ(all.size(), 52428800u);
  EXPECT_EQ(all.find_first_not_of('\0'), std::string::npos);
}

TEST(RunGetOutput, ReaderStartsAtTheBeginningAndWorksAsAStream) {
  Command cmd = sh("printf 'first line\\nsecond\\n'");
  auto reader = run_get_output(cmd);
  std::string line;
  // The first read pulls all 18 bytes into the reader's buffer, so the file offset is already at
  // the end. read_to_end must therefore hand out the 7 bytes still buffered before it reads on
  // from the descriptor.
  ASSERT_TRUE(std::getline(*reader, line));
  EXPECT_EQ(line, "first line");
  EXPECT_EQ(reader->read_to_end(), "second\n");
}

TEST(RunGetString, OutputMustBeUtf8ButRawOutputNeedNot) {
  const std::string script = "printf 'ok\\377\\376'";
  Command text = sh(script);
  EXPECT_EQ(error_of([&] { run_get_string(text); }).full(), "stream did not contain valid UTF-8");
  Command raw = sh(script);
  EXPECT_EQ(run_get_output(raw)->read_to_end(), "ok\xff\xfe");
  Command good = sh("printf 'gr\\303\\274n'");
  EXPECT_EQ(run_get_string(good), "gr\xc3\xbcn");
}

struct Pair {
  std::string name;
  std::uint64_t size = 0;
};

// The array case below fills the fields by position, so name has to stay ahead of size in this
// table.
Pair read_pair(const json::Value& v) {
  Pair p;
  json::read_record(v, "struct Pair",
                    {
                        {"name", json::kRequired, [&](const json::Value& x) { p.name = json::read_string(x); }},
                        {"size", json::kRequired, [&](const json::Value& x) { p.size = json::read_u64(x); }},
                    });
  return p;
}

TEST(RunAndParseJson, OneDocumentIntoTheCallersRecord) {
  struct JsonCase {
    const char* output;
    const char* name;  // nullptr: an error containing `error`
    const char* error;
  };
  const JsonCase cases[] = {
      {R"({"name":"sda","size":5,"extra":[1,{"x":2}]})", "sda", nullptr},
      {R"(["sdb", 7])", "sdb", nullptr},
      {"  {\"name\":\"sdc\",\"size\":1}\n\n", "sdc", nullptr},
      {R"({"name":"sda","size":5} {"name":"sdb","size":6})", nullptr, "unexpected '{'; expected end of input"},
      {R"({"name":"sda"})", nullptr, "missing field `size`"},
      {"", nullptr, "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input"},
  };
  for (const auto& c : cases) {
    Command cmd("printf");
    // The JSON goes in as data for %s; used as the format itself, its percent signs and
    // backslashes would be interpreted.
    cmd.args({"%s", c.output});
    if (c.name) {
      EXPECT_EQ(run_and_parse_json(cmd, read_pair).name, c.name) << c.output;
    } else {
      Error e = error_of([&] { run_and_parse_json(cmd, read_pair); });
      EXPECT_NE(e.full().find(c.error), std::string::npos) << c.output << " -> " << e.full();
      EXPECT_EQ(e.chain().size(), 1u);
    }
  }
}

TEST(CheckStatusWithStderr, UnreadableStderrNeverHidesTheFailure) {
  char path[] = "/tmp/malven-stderr-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The four bytes give fstat a size above zero, so a real read is attempted; an empty file would
  // need no read and could not fail here.
  ASSERT_EQ(write(fd, "text", 4), 4);
  close(fd);
  // Write-only: fstat and seek work, reading does not.
  auto write_only = [&] { return OwnedFd(open(path, O_WRONLY | O_CLOEXEC)); };

  events::Capture capture(Level::Warn);
  // The callee closes the descriptor it is given, so each call opens a new one. 256 is the raw
  // status of exit code 1.
  Error e = error_of([&] { check_status_with_stderr(256, write_only()); });
  EXPECT_EQ(e.full(), "Subprocess failed: ExitStatus(unix_wait_status(256))\n<failed to read stderr>");
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].level, Level::Warn);
  EXPECT_EQ(capture.events()[0].message.rfind("failed seek+read: ", 0), 0u);

  capture.clear();
  // With status 0 the unreadable file still causes a warning, but the placeholder text is dropped
  // and nothing is thrown.
  EXPECT_NO_THROW(check_status_with_stderr(0, write_only()));
  unlink(path);
}

TEST(Events, EveryCommandLineIsReportedOnce) {
  {
    events::Capture capture(Level::Trace);
    Command cmd = sh("exit 0");
    // While trace events are received log_debug stays silent and the runner reports the line. With
    // a debug receiver, as in the next block, the roles are swapped, so the count is one in both.
    run_capture_stderr(log_debug(cmd));
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].level, Level::Trace);
    EXPECT_EQ(capture.events()[0].message, "exec: \"sh\" \"-c\" \"exit 0\"");
  }
  {
    events::Capture capture(Level::Debug);
    Command cmd("true");
    run_inherited(log_debug(cmd));
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].level, Level::Debug);
    EXPECT_EQ(capture.events()[0].message, "exec: \"true\"");
  }
  {
    // run_inherited_with_cmd_context announces nothing itself.
    events::Capture capture(Level::Trace);
    Command cmd("true");
    run_inherited_with_cmd_context(cmd);
    EXPECT_TRUE(capture.events().empty());
  }
}

TEST(Runner, ToolsInheritOnlyTheStandardStreams) {
  char templ[] = "/tmp/malven-dir-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  Dir dir = Dir::open_ambient_dir(templ);
  OwnedFd tmp = anonymous_tempfile();
  // $$ is the process id of the shell the runner started, so the listing shows the descriptors
  // that process holds.
  Command cmd = sh("ls /proc/$$/fd");
  std::istringstream listing(run_get_string(cmd));
  std::set<int> fds;
  for (int fd; listing >> fd;) fds.insert(fd);
  EXPECT_TRUE(fds.count(0) && fds.count(1) && fds.count(2));
  // Both descriptors are open in this process while the tool runs; they stay out of the listing
  // because they are closed on exec.
  EXPECT_EQ(fds.count(dir.fd()), 0u);
  EXPECT_EQ(fds.count(tmp.get()), 0u);
  rmdir(templ);
}

TEST(Runner, EveryCommandIsOneProcess) {
  // The counter also holds the processes of earlier tests, so the difference is what gets
  // compared.
  const auto before = Command::processes_started();
  Command a("true");
  run_inherited(a);
  Command b = sh("echo x");
  run_get_string(b);
  EXPECT_EQ(Command::processes_started() - before, 2u);
}

TEST(Runner, WorkingDirectoryByHandle) {
  char templ[] = "/tmp/malven-cwd-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  Dir dir = Dir::open_ambient_dir(templ);
  Command pwd("pwd");
  cwd_dir(pwd, reopen_as_ownedfd(dir));
  EXPECT_EQ(run_get_string(pwd), std::string(templ) + "\n");
  // The handle stays usable: the command took a duplicate.
  EXPECT_TRUE(dir.is_dir("."));

  // A descriptor that is not a directory: starting fails with its error.
  Command bad("pwd");
  // A regular file cannot become the working directory. The error arises before pwd runs, so it
  // arrives as a start failure with its system code.
  cwd_dir(bad, anonymous_tempfile());
  EXPECT_EQ(error_of([&] { run_get_string(bad); }).os_code(), ENOTDIR);
  rmdir(templ);
}

// A signal handler installed without SA_RESTART (as the termination guard
// does) interrupts waiting and reading; the runner carries on.
TEST(Runner, SignalsDuringACommandAreNotFailures) {
  struct sigaction action {
  }, old{};
  // The handler has nothing to do but must exist, since the default action of SIGALRM ends the
  // process. Zero flags leave out SA_RESTART, so blocking calls return EINTR.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
  // The timer fires every 1000 microseconds, so a sleep of 0.2 seconds sees up to about 200
  // interruptions. Child processes do not inherit it, so the tools themselves are not disturbed.
  itimerval every_ms{{0, 1000}, {0, 1000}}, off{};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_ms, nullptr), 0);

  Command a = sh("sleep 0.2; echo done");
  std::string out;
  EXPECT_NO_THROW(out = run_get_string(a));
  EXPECT_EQ(out, "done\n");
  Command b = sh("sleep 0.1");
  EXPECT_NO_THROW(run_inherited(b));
  Command c = sh("sleep 0.1; exit 2");
  EXPECT_EQ(error_of([&] { run_capture_stderr(c); }).full(), "Subprocess failed: ExitStatus(unix_wait_status(512))\n");

  // The timer has to stop before the old handler returns; a late signal could otherwise meet the
  // default action and end the test program.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
}

TEST(PathArgument, NeverLooksLikeAnOption) {
  const std::pair<const char*, const char*> cases[] = {
      {"-rf", "./-rf"}, {"--help", "./--help"}, {"a/-b", "a/-b"}, {"/dev/sda", "/dev/sda"}, {"", ""}};
  // The first character decides: a dash later in the path, as in a/-b, changes nothing, and an
  // empty path stays empty.
  for (const auto& [in, out] : cases) EXPECT_EQ(path_argument(in), out) << in;
  // The tool gets it as a path.
  char templ[] = "/tmp/malven-arg-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  Command ls("ls");
  // Taken as an option, -l would list the empty directory and succeed. As ./-l it names a file
  // that does not exist, so ls fails and repeats the path on standard error.
  ls.arg(path_argument("-l")).current_dir(templ);
  Error e = error_of([&] { run_get_string(ls); });
  EXPECT_NE(e.full().find("./-l"), std::string::npos) << e.full();
  rmdir(templ);
}

}  // namespace
}  // namespace malven::command
