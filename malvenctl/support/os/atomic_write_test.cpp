// Atomic replacement under hostile conditions: a file system that fills up
// (a small tmpfs in a private mount namespace) and writers killed with
// SIGKILL at random moments. Built twice: as it is, and with
// unnamed_tmpfile_refusal.cpp, which makes the file system refuse unnamed
// temporary files (as vfat does) so that the named-temporary path runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/os/dir.hpp"
#include "support/os/dir_ext.hpp"
#include "sandbox.hpp"

namespace malven {
namespace {

std::string read_all(const Dir& d, const std::string& path) {
  OwnedFd f = d.open(path);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(f.get(), buf, sizeof buf)) != 0;) {
    if (n < 0) throw Error::last_os();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<std::string> names_in(const Dir& d, const std::string& path) {
  std::vector<std::string> names;
  for (const auto& e : d.read_dir(path)) names.push_back(e.raw_name());
  std::sort(names.begin(), names.end());
  return names;
}

std::uint64_t free_blocks(const std::string& path) {
  struct statvfs st {};
  statvfs(path.c_str(), &st);
  return st.f_bfree;
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = sandbox::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    sandbox::enter_private_mount_namespace();
  }
};

TEST_F(FullDisk, OldFileStaysWholeAndNoTemporaryIsLeft) {
  struct Case {
    const char* what;
    const char* path;  // of the file, below the tmpfs
    size_t filler;     // bytes taken by another file first
    size_t new_size;   // contents that do not fit
  };
  const Case cases[] = {
      {"new contents larger than the disk", "state.json", 0, 2 * 1024 * 1024},
      {"disk already full, tiny write", "state.json", 1024 * 1024, 10},
      {"in a subdirectory", "boot/grub2/grub.cfg", 0, 2 * 1024 * 1024},
  };
  for (const auto& c : cases) {
    sandbox::TmpfsMount small("1m");
    Dir d = Dir::open_ambient_dir(small.path());
    d.create_dir_all("boot/grub2");
    const std::string old(64 * 1024, 'o');
    atomic_write_with_perms(d, c.path, old, 0644);
    if (c.filler) {
      // Fill every remaining block.
      OwnedFd f = d.open_with("filler", O_WRONLY | O_CREAT, 0600);
      std::string chunk(4096, 'f');
      while (write(f.get(), chunk.data(), chunk.size()) > 0) {
      }
    }
    const auto before = names_in(d, "boot/grub2");
    const auto top_before = names_in(d, ".");
    const std::uint64_t free_before = free_blocks(small.path());

    try {
      atomic_write_with_perms(d, c.path, std::string(c.new_size, 'n'), 0600);
      ADD_FAILURE() << c.what << ": the write succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.os_code(), ENOSPC) << c.what << ": " << e.full();
      EXPECT_EQ(e.full(), "No space left on device (os error 28)") << c.what;
    }
    EXPECT_EQ(read_all(d, c.path), old) << c.what;
    EXPECT_EQ(d.metadata(c.path).permissions(), 0644u) << c.what;
    EXPECT_EQ(names_in(d, "boot/grub2"), before) << c.what;
    EXPECT_EQ(names_in(d, "."), top_before) << c.what;
    // Every block the attempt took is free again.
    EXPECT_EQ(free_blocks(small.path()), free_before) << c.what;
  }
}

// A writer replaces the file again and again with one of two contents
// while the parent reads it and kills the writer at a random moment: every
// read, and the file after every kill, is wholly one of the two.
TEST(KilledWriter, FileIsAlwaysWhollyOldOrWhollyNew) {
  sandbox::TempDir tmp;
  Dir d = Dir::open_ambient_dir(tmp.path());
  const size_t size = 256 * 1024;
  const std::string a(size, 'a'), b(size, 'b');
  atomic_write_with_perms(d, "state.json", a, 0644);

  auto check = [&](const std::string& text, int round) {
    ASSERT_TRUE(text == a || text == b) << "round " << round << ": " << text.size() << " bytes, starting "
                                        << text.substr(0, 1) << ", ending " << text.substr(text.size() - 1);
  };

  std::mt19937 rng(4242);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  int kills_mid_write = 0;
  for (int round = 0; round < 150; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        for (unsigned i = 0;; ++i) atomic_write_with_perms(d, "state.json", (i % 2) ? a : b, 0644);
      } catch (...) {
      }
      _exit(1);
    }
    const int wait_us = delay_us(rng);
    for (int spent = 0; spent < wait_us; spent += 500) {
      check(read_all(d, "state.json"), round);
      usleep(std::min(500, wait_us - spent));
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer ended by itself: " << status;
    ++kills_mid_write;
    check(read_all(d, "state.json"), round);
    ASSERT_EQ(d.metadata("state.json").permissions(), 0644u);
  }
  EXPECT_EQ(kills_mid_write, 150);
}

}  // namespace
}  // namespace malven
