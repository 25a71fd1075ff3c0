/*
 * Drives the harness through both its C++ calls and its shell tools, and judges each by exit
 * status, captured output or what the host's paths look like afterwards. Cases on the fixture
 * enter the private mount namespace before their body runs; entering again does nothing, so cases
 * run in one process share it. The plain TEST cases mount nothing and run without root. Expected
 * failures arrive as std::runtime_error, and most cases compare the whole message, so rewording
 * one in the harness breaks them.
 */
#include "sandbox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace sandbox {
namespace {

namespace fs = std::filesystem;

class SandboxTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp, so an unsuitable process never tries to enter the namespace,
  // and gtest then leaves out the test body.
  void SetUp() override {
    if (auto why = unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    enter_private_mount_namespace();
  }
};

// The temporary stream is closed at the end of its statement, so the text is in the file before a
// child process or a mount looks for it.
void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// A unique name for probes placed in host directories that must not appear.
std::string probe_name() { return "malven-sandbox-probe-" + std::to_string(getpid()); }

TEST_F(SandboxTest, ToolsRefuseToMountOutsideTheirNamespace) {
  TempDir target;
  // Read after SetUp, so this is the private namespace's identity. The forged record is thus right
  // about where the process is, and only the equal host entry gives it away.
  std::string here = mount_namespace_id();
  // No record of a namespace, and a forged record that names the namespace
  // the process is in as both the sandbox's and the host's.
  const std::vector<std::vector<std::string>> environments = {
      {"env", "-u", "MALVEN_SANDBOX_NS", "-u", "MALVEN_SANDBOX_HOST_NS"},
      {"env", "MALVEN_SANDBOX_NS=" + here, "MALVEN_SANDBOX_HOST_NS=" + here},
  };
  for (const auto& env : environments) {
    // For bash -c the word "x" becomes $0, which makes the library $1 and the target directory $2.
    // With two environments and two tools, four runs must be refused.
    for (const std::vector<std::string>& tool :
         std::vector<std::vector<std::string>>{{tools_dir() + "/sandbox-mkroot", target.path()},
                                               {"bash", "-c", "source \"$1\"; sandbox_small_tmpfs \"$2\" 1m", "x",
                                                tools_dir() + "/sandbox-lib.sh", target.path()}}) {
      // Prefixing env changes the record for the child alone; this process keeps its own, which
      // later cases rely on.
      std::vector<std::string> argv = env;
      argv.insert(argv.end(), tool.begin(), tool.end());
      RunResult r = run(argv);
      EXPECT_NE(r.exit_code(), 0) << argv.back();
      EXPECT_NE(r.err.find("refusing to run outside"), std::string::npos) << r.err;
    }
  }
  // Nothing got mounted: the directory is still on the file system above it.
  struct stat dir {
  }, parent{};
  // A mounted tmpfs would have a device number of its own, so equal st_dev values show that the
  // target is still a plain directory.
  ASSERT_EQ(stat(target.path().c_str(), &dir), 0);
  ASSERT_EQ(stat(fs::path(target.path()).parent_path().c_str(), &parent), 0);
  EXPECT_EQ(dir.st_dev, parent.st_dev);
}

TEST_F(SandboxTest, SandboxRunKeepsEveryWriteInsideItsRoot) {
  std::string probe = probe_name();
  TempDir fixture;
  write_file(fixture.path() + "/boot/grub2/grub.cfg", "fixture grub\n");
  write_file(fixture.path() + "/usr/lib/malvend/updates/EFI.json", "{}\n");

  // With set -e the first failing step ends the script, so status 7 shows that every touch
  // succeeded and also that sandbox-run passes the program's status on.
  const std::string script =
      "set -e\n"
      "cat /boot/grub2/grub.cfg\n"
      "cat /usr/lib/malvend/updates/EFI.json\n"
      "test -x /usr/bin/sh\n"  // the host's /usr still shows through
      "for d in /usr /etc /boot /run /tmp /; do touch \"$d/" +
      probe +
      "\"; done\n"
      "findmnt -n -o FSTYPE /run\n"
      "exit 7\n";
  RunResult r = run({tools_dir() + "/sandbox-run", "--chroot", "--fixture", fixture.path(), "--", "sh", "-c", script});
  EXPECT_EQ(r.exit_code(), 7) << r.err;
  EXPECT_EQ(r.out, "fixture grub\n{}\ntmpfs\n");
  // The same six directories the script wrote to, now looked up from this process, which is not
  // chrooted.
  for (const char* d : {"/usr", "/etc", "/boot", "/run", "/tmp", ""}) {
    EXPECT_FALSE(fs::exists(std::string(d) + "/" + probe)) << d;
  }
}

TEST_F(SandboxTest, RootRunsChrootedWithReadOnlyBinds) {
  TempDir data;
  write_file(data.path() + "/input", "from the host\n");
  RootOptions options;
  options.ro_binds = {data.path() + ":/data"};
  SandboxRoot root(options);
  // The failed touch is expected: its error text is dropped and "ro" printed instead, which also
  // keeps the exit status at 0.
  RunResult r =
      root.run_chrooted({"sh", "-c", "cat /data/input; echo $SANDBOX_ROOT; touch /data/x 2>/dev/null || echo ro"});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(r.out, "from the host\n/\nro\n");
  EXPECT_FALSE(fs::exists(data.path() + "/x"));
}

TEST_F(SandboxTest, CallChrootedRunsInTheRootAndKeepsItsChangesToItself) {
  TempDir data;
  write_file(data.path() + "/input", "bound in\n");
  RootOptions options;
  options.ro_binds = {data.path() + ":/data"};
  SandboxRoot root(options);
  // Written through the root's path on the host side; the chrooted child finds the same file as
  // /run/marker.
  write_file(root.path() + "/run/marker", "only in the root\n");
  const std::string out = root.call_chrooted([] {
    std::ifstream marker("/run/marker"), input("/data/input");
    std::string a, b;
    std::getline(marker, a);
    std::getline(input, b);
    // Set only in the child's copy of the environment; the check after the call shows that it did
    // not reach this process.
    setenv("MALVEN_CHILD_ONLY", "1", 1);
    return a + "|" + b + "|" + std::getenv("SANDBOX_ROOT") + "|" + fs::current_path().string();
  });
  EXPECT_EQ(out, "only in the root|bound in|/|/");
  EXPECT_EQ(std::getenv("MALVEN_CHILD_ONLY"), nullptr);
  EXPECT_FALSE(fs::exists("/run/marker"));

  // A failure inside becomes an exception of the caller, with its reason.
  try {
    // The return type is spelled out because a lambda that only throws would be deduced as
    // returning void.
    root.call_chrooted([]() -> std::string { throw std::runtime_error("no ostree here"); });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "sandbox: chrooted call failed: no ostree here");
  }
  try {
    root.call_chrooted([]() -> std::string {
      // SIGKILL cannot be caught, so the child has no chance to report a reason and the caller has
      // only its wait status to go by.
      kill(getpid(), SIGKILL);
      return "";
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("wait status"), std::string::npos) << e.what();
  }
}

TEST_F(SandboxTest, SmallTmpfsFillsUp) {
  TmpfsMount small("64k");
  int fd = open((small.path() + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'x');
  int err = 0;
  // 64 blocks of 4096 bytes are 256 KiB, four times the mount's size, so the disk must fill before
  // the loop runs out. errno is saved at once, before close can change it.
  for (int i = 0; i < 64 && !err; ++i) {
    if (write(fd, block.data(), block.size()) < 0) err = errno;
  }
  close(fd);
  EXPECT_EQ(err, ENOSPC);
}

// run_checked and device_number need neither root nor the namespace.
TEST(SandboxRunChecked, ReturnsTheOutputOfAStepThatSucceeds) {
  const RunResult r = run_checked({"sh", "-c", "echo made; echo note >&2"});
  EXPECT_EQ(r.out, "made\n");
  EXPECT_EQ(r.err, "note\n");
}

TEST(SandboxRunChecked, ThrowsWithTheToolsOwnErrorText) {
  struct Case {
    std::vector<std::string> argv;
    std::string what;
  };
  // The prefix stays even when the tool wrote nothing. $$ is the shell's own pid, so the signal
  // ends the process being waited for. The last row never starts, so its message has a different
  // form.
  const Case cases[] = {
      {{"sh", "-c", "echo 'partition 2 does not exist' >&2; exit 3"}, "sh failed: partition 2 does not exist\n"},
      {{"sh", "-c", "exit 1"}, "sh failed: "},
      {{"sh", "-c", "echo 'half written' >&2; kill -KILL $$"}, "sh killed by signal 9: half written\n"},
      {{"sh", "-c", "kill -TERM $$"}, "sh killed by signal 15: "},
      {{"/nonexistent/malven-tool"}, "sandbox: cannot start /nonexistent/malven-tool: No such file or directory"},
  };
  for (const Case& c : cases) {
    try {
      run_checked(c.argv);
      ADD_FAILURE() << "no exception: " << c.argv.back();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.what) << c.argv.back();
    }
  }
}

TEST(SandboxDeviceNumber, IsMajorColonMinorOfADeviceNode) {
  EXPECT_EQ(device_number("/dev/null"), "1:3");
  EXPECT_EQ(device_number("/dev/zero"), "1:5");
  TempDir dir;
  write_file(dir.path() + "/plain", "not a device\n");
  struct Case {
    std::string node;
    std::string what;
  };
  // The first two nodes can be read but are not devices; the third fails in stat itself, so its
  // text carries the system's reason.
  const Case cases[] = {
      {dir.path() + "/plain", dir.path() + "/plain is not a device node"},
      {dir.path(), dir.path() + " is not a device node"},
      {dir.path() + "/missing", "stat " + dir.path() + "/missing: No such file or directory"},
  };
  for (const Case& c : cases) {
    try {
      device_number(c.node);
      ADD_FAILURE() << "no exception: " << c.node;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.what);
    }
  }
}

TEST(SandboxPartitionedImage, HasTheSizeAndThePartitionsOfItsLayout) {
  TempDir dir;
  const std::string image = dir.path() + "/disk.img";
  make_partitioned_image(image, "16M", "label: gpt\nsize=4MiB\nsize=2MiB\n");
  // file_size gives the apparent length, so a sparse image counts in full: 16 times 1048576 bytes.
  EXPECT_EQ(fs::file_size(image), 16u << 20);
  // Sectors are 512 bytes: 4 MiB / 512 = 8192 and 2 MiB / 512 = 4096.
  EXPECT_EQ(run_checked({"partx", "-g", "-r", "-o", "NR,SECTORS", image}).out, "1 8192\n2 4096\n");
  // A layout sfdisk refuses throws with sfdisk's own words.
  try {
    // A start at 100 MiB lies beyond the end of a 16 MiB image, so sfdisk cannot place the
    // partition.
    make_partitioned_image(image, "16M", "label: gpt\nstart=100MiB\n");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to add #1 partition"), std::string::npos) << e.what();
  }
}

// A disk image with a GPT of two partitions.
std::string make_gpt_image(const std::string& dir) {
  const std::string image = dir + "/disk.img";
  make_partitioned_image(image, "16M", "label: gpt\nsize=4M\nsize=4M\n");
  return image;
}

std::string backing_file(const std::string& dev) {
  // Uses run, not run_checked, because callers also ask about a device that has been detached,
  // where a failing losetup is no error.
  RunResult r = run({"losetup", "--noheadings", "--output", "BACK-FILE", dev});
  std::string s = r.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST_F(SandboxTest, LoopDeviceGetsItsPartitionsAndIsDetachedAfterwards) {
  TempDir dir;
  std::string image = make_gpt_image(dir.path());
  // Declared outside the block so that the device can still be queried after the LoopDevice is
  // gone.
  std::string dev;
  {
    LoopDevice loop(image);
    dev = loop.path();
    // Compared in canonical form, since the temporary directory may be reached through a symbolic
    // link.
    EXPECT_EQ(backing_file(dev), fs::canonical(image).string());
    for (int n : {1, 2}) {
      struct stat st {};
      ASSERT_EQ(stat(loop.partition(n).c_str(), &st), 0) << loop.partition(n);
      EXPECT_TRUE(S_ISBLK(st.st_mode));
    }
  }
  // Asks only that the image is gone: loop devices are machine-wide, so another process may
  // already have attached a file of its own here.
  EXPECT_NE(backing_file(dev), fs::canonical(image).string());
}

TEST_F(SandboxTest, DetachLeavesADeviceBackedBySomethingElse) {
  TempDir dir;
  std::string image = make_gpt_image(dir.path());
  LoopDevice loop(image);
  // A mismatched image name is no error for the tool: it exits with 0 and leaves the device
  // attached. The real detach comes from loop's destructor, which runs before dir's and so before
  // the image is deleted.
  RunResult r = run({tools_dir() + "/sandbox-loop", "detach", loop.path(), dir.path() + "/other.img"});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(backing_file(loop.path()), fs::canonical(image).string());
}

}  // namespace
}  // namespace sandbox
