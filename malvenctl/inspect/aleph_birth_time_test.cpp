// The installation version record at /sysroot of a sandbox root, on ext4
// that records birth times (256-byte inodes) and on ext4 that cannot
// (128-byte inodes), plus the cases that need no disk.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "inspect/aleph_version.hpp"
#include "sandbox.hpp"

namespace malven::tamrok {
namespace {

namespace fs = std::filesystem;

using sandbox::run_checked;

class AlephOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = sandbox::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    sandbox::enter_private_mount_namespace();
  }

  // get_aleph_version in the root, in words.
  static std::string query(const sandbox::SandboxRoot& root, bool as_nobody = false) {
    return root.call_chrooted([as_nobody] {
      if (as_nobody && (setgid(65534) != 0 || setuid(65534) != 0)) throw std::runtime_error("setuid");
      try {
        const auto found = get_aleph_version();
        if (!found) return std::string("none");
        return found->first.version + " born " + std::to_string(found->second.seconds);
      } catch (const Error& e) {
        return "error: " + e.full();
      }
    });
  }

  sandbox::TempDir work_;
};

constexpr const char* kRecord = R"({"build":"41.1","version":"41.20250101.3.0"})";

TEST_F(AlephOnDisk, BirthTimeFromAFileSystemThatKeepsOneAndErrorFromOneThatDoesNot) {
  const std::string image = work_.path() + "/disk.img";
  sandbox::make_partitioned_image(image, "32M", "label: gpt\nsize=12MiB\nsize=12MiB\n");
  sandbox::LoopDevice disk(image);
  run_checked({"mkfs.ext4", "-q", "-I", "256", disk.partition(1)});
  run_checked({"mkfs.ext4", "-q", "-I", "128", disk.partition(2)});
  sandbox::SandboxRoot root;
  const std::string sysroot = root.path() + "/sysroot";
  fs::create_directories(sysroot);

  struct Case {
    int partition;
    bool has_birth;
  };
  for (const Case c : {Case{1, true}, Case{2, false}}) {
    ASSERT_EQ(::mount(disk.partition(c.partition).c_str(), sysroot.c_str(), "ext4", 0, nullptr), 0)
        << std::strerror(errno);
    const auto before = std::chrono::system_clock::now();
    std::ofstream(sysroot + "/.tamrok-aleph-version.json") << kRecord;
    const auto after = std::chrono::system_clock::now();
    const std::string out = query(root);
    ::umount2(sysroot.c_str(), 0);
    if (!c.has_birth) {
      EXPECT_EQ(out, "error: creation time is not available for the filesystem");
      continue;
    }
    const std::string prefix = "41.20250101.3.0 born ";
    ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
    const long born = std::stol(out.substr(prefix.size()));
    EXPECT_GE(born, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count() - 1);
    EXPECT_LE(born, std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count() + 1);
  }
}

TEST_F(AlephOnDisk, AbsentUnreadableAndUnparsableFiles) {
  sandbox::SandboxRoot root;
  const std::string sysroot = root.path() + "/sysroot";
  const std::string file = sysroot + "/.tamrok-aleph-version.json";
  EXPECT_EQ(query(root), "none");  // no /sysroot at all

  fs::create_directories(sysroot);
  EXPECT_EQ(query(root), "none");

  std::ofstream(file) << kRecord;
  fs::permissions(file, fs::perms::none);
  // Looked up fine, but not readable by an unprivileged process.
  EXPECT_EQ(query(root, /*as_nobody=*/true),
            "error: Opening /sysroot/.tamrok-aleph-version.json: Permission denied (os error 13)");

  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(file) << kRecord << "{}";
  const std::string reading = "error: Reading /sysroot/.tamrok-aleph-version.json: ";
  EXPECT_EQ(query(root), reading +
                             "parse error at line 1, column 45: syntax error while parsing value - unexpected '{'; "
                             "expected end of input");
  std::ofstream(file) << "{}";
  EXPECT_EQ(query(root), reading + "missing field `version` at line 1 column 2");

  // A path below a regular file cannot be looked up: absent, not an error.
  fs::remove(file);
  fs::remove(sysroot);
  std::ofstream(sysroot) << "not a directory";
  EXPECT_EQ(query(root), "none");
}

// The record is followed where a link leads (the running system's own
// path), but only a regular file is read: a FIFO would hold status for
// ever, a device would feed it without end.
TEST_F(AlephOnDisk, OnlyARegularFileIsRead) {
  sandbox::SandboxRoot root;
  const std::string sysroot = root.path() + "/sysroot";
  const std::string file = sysroot + "/.tamrok-aleph-version.json";
  fs::create_directories(sysroot);
  const std::string opening = "error: Opening /sysroot/.tamrok-aleph-version.json: ";

  ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  EXPECT_EQ(query(root), opening + "\"/sysroot/.tamrok-aleph-version.json\" is a FIFO, not a regular file");
  fs::remove(file);
  fs::create_symlink("/dev/zero", file);
  EXPECT_EQ(query(root), opening + "\"/sysroot/.tamrok-aleph-version.json\" is a character device, not a regular file");
  fs::remove(file);
  std::ofstream(sysroot + "/record.json") << R"({"version":"os-41"})";
  fs::create_symlink("record.json", file);
  // Read through the link (the root's tmpfs may keep no birth time).
  const std::string linked = query(root);
  EXPECT_TRUE(linked.rfind("os-41 born ", 0) == 0 ||
              linked == "error: creation time is not available for the filesystem")
      << linked;
}

}  // namespace
}  // namespace malven::tamrok
