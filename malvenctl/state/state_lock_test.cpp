// The state lock between separate processes, driven through
// state_test_tool: a second writer waits for the first, twenty writers that
// start together on a root without lock file never overlap, and SIGTERM
// does not end a holder until it has dropped the lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/os/retry_eintr.hpp"

namespace {

namespace fs = std::filesystem;

// One running state_test_tool with a pipe to its standard input and one
// from its standard output.
class Tool {
 public:
  Tool(const std::vector<std::string>& args, int shared_stdin = -1) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(shared_stdin >= 0 ? shared_stdin : in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> argv{const_cast<char*>(STATE_TEST_TOOL)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(STATE_TEST_TOOL, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Tool() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait();
    }
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
  }

  pid_t pid() const { return pid_; }

  std::string read_line() {
    std::string line;
    char c;
    while (read(from_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void write_line(const std::string& text) { (void)!write(to_, (text + "\n").data(), text.size() + 1); }

  int wait() {
    int status = 0;
    (void)malven::retry_eintr([&] { return waitpid(pid_, &status, 0); });
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// True when /proc/locks shows `pid` blocked waiting for a lock.
bool is_waiting_for_lock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string needle = " " + std::to_string(pid) + " ";
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        line.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

class StateLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/malven-state-lock-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
    fs::create_directories(root_ / "boot");
    fs::create_directories(root_ / "run");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(StateLockTest, SecondWriterWaitsUntilTheFirstDropsTheLock) {
  Tool first({"lock-hold", root_});
  ASSERT_EQ(first.read_line(), "locked");
  Tool second({"lock-hold", root_});
  // The kernel lists the second as blocked on the lock file.
  while (!is_waiting_for_lock(second.pid())) usleep(1000);
  first.write_line("go");
  EXPECT_EQ(first.read_line(), "released");
  EXPECT_EQ(second.read_line(), "locked");
  second.write_line("go");
  EXPECT_EQ(second.read_line(), "released");
}

TEST_F(StateLockTest, TwentyWritersStartingTogetherNeverOverlap) {
  // Several rounds, each on a root without lock file, so that the creators
  // of the lock file race each time.
  for (int round = 0; round < 5; ++round) {
    fs::remove(root_ / "run" / "malvend-lock");
    std::ofstream(root_ / "boot" / "counter") << 0;
    int start[2];
    ASSERT_EQ(pipe2(start, O_CLOEXEC), 0);
    std::vector<std::unique_ptr<Tool>> tools;
    for (int i = 0; i < 20; ++i)
      tools.push_back(std::make_unique<Tool>(std::vector<std::string>{"lock-increment", root_}, start[0]));
    close(start[0]);
    close(start[1]);  // end of input: every writer starts now
    for (auto& t : tools) {
      const int status = t->wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    long count = 0;
    std::ifstream(root_ / "boot" / "counter") >> count;
    EXPECT_EQ(count, 20) << "round " << round;
    struct stat st {};
    ASSERT_EQ(stat((root_ / "run" / "malvend-lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

TEST_F(StateLockTest, TerminationIsHeldOffWhileTheLockIsHeld) {
  Tool holder({"lock-hold", root_});
  ASSERT_EQ(holder.read_line(), "locked");
  ASSERT_EQ(kill(holder.pid(), SIGTERM), 0);
  ASSERT_EQ(kill(holder.pid(), SIGTERM), 0);
  holder.write_line("go");
  EXPECT_EQ(holder.read_line(), "released");  // still alive after both signals
  ASSERT_EQ(kill(holder.pid(), SIGTERM), 0);
  const int status = holder.wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
