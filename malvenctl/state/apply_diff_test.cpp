// The pieces tree application is built from, on an ordinary directory.
// apply_diff itself ends in a freeze, so it is tested only on scratch
// volumes (apply_diff_volume_test.cpp), never on the host's file systems.
#include "state/apply_diff.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/error_of.hpp"

namespace malven {
namespace {

namespace fs = std::filesystem;

// Checks path splitting as a pure function, and cleanup and copying against real files in a
// directory made afresh for each test. A test fills that directory through write, passes the code
// under test a handle from dir(), then inspects the outcome by path below base_. TearDown deletes
// the whole tree, so no test sees another's files.
class ApplyDiffPieces : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place; base_ is therefore set only
    // after the call.
    char templ[] = "/tmp/malven-apply-diff-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    base_ = templ;
  }
  void TearDown() override { fs::remove_all(base_); }
  void write(const std::string& rel, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories((base_ / rel).parent_path());
    std::ofstream(base_ / rel) << text;
    // Set explicitly, since the mode a new file gets from the stream depends on the umask.
    fs::permissions(base_ / rel, mode);
  }
  std::vector<std::string> all_paths() const {
    std::vector<std::string> out;
    // Links are listed but not followed, so a link to a directory adds one path, not a second copy
    // of its contents.
    for (const auto& e : fs::recursive_directory_iterator(base_)) out.push_back(e.path().lexically_relative(base_));
    // Directory iteration has no fixed order; sorting lets tests compare against a literal list.
    std::sort(out.begin(), out.end());
    return out;
  }
  Dir dir() const { return Dir::open_ambient_dir(base_); }
  fs::path base_;
};

TEST(GetFirstDir, FirstComponentAndItsTemporaryName) {
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> good = {
      {"EFI/vendor/grub.cfg", {"EFI", ".btmp.EFI"}},
      {"BOOTX64.EFI", {"BOOTX64.EFI", ".btmp.BOOTX64.EFI"}},
      {"-dash/x", {"-dash", ".btmp.-dash"}},
  };
  for (const auto& [path, expected] : good) EXPECT_EQ(filetree::get_first_dir(path), expected) << path;
  // Paths that could make a change meant for a copy land in a live entry,
  // or that name nothing.
  for (const char* bad : {"", "/EFI/x", "EFI/../BOOT/x", "./EFI", "EFI/./x", "EFI//x", "EFI/", ".."}) {
    // "EFI/" fails on its last component: after the slash the scan restarts at 4, equal to the
    // length, and finds an empty name.
    EXPECT_EQ(error_of([&] { filetree::get_first_dir(bad); }).full(), std::string("Invalid path: ") + bad) << bad;
  }
}

TEST_F(ApplyDiffPieces, CleanupRemovesTemporaryEntriesAtAnyDepthOnly) {
  write(".btmp.EFI/vendor/grubx64.efi", "old");
  write(".btmp.top", "old");
  write("EFI/vendor/.btmp.vendor2/x", "old");
  write("EFI/vendor/.btmp.file", "old");
  write("EFI/vendor/grubx64.efi", "live");
  write("EFI/keep.btmp.", "live");
  // Cleanup goes by the entry's own type, so a link with the prefix is neither directory nor file
  // and stays.
  fs::create_symlink("EFI", base_ / ".btmp.link_to_dir");
  fs::create_symlink("EFI/vendor/grubx64.efi", base_ / "EFI" / ".btmp.link");
  filetree::cleanup_tmp(dir());
  EXPECT_EQ(all_paths(), (std::vector<std::string>{".btmp.link_to_dir", "EFI", "EFI/.btmp.link", "EFI/keep.btmp.",
                                                   "EFI/vendor", "EFI/vendor/grubx64.efi"}));
}

TEST_F(ApplyDiffPieces, CopyDirRunsCpInTheHandlesDirectory) {
  write("EFI/a", "a", fs::perms(0600));
  write("EFI/sub/b", "b", fs::perms(0755));
  write("-rf", "a name like an option");
  filetree::copy_dir(dir(), "EFI", ".btmp.EFI");
  EXPECT_EQ(fs::status(base_ / ".btmp.EFI" / "a").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(base_ / ".btmp.EFI" / "sub" / "b").permissions(), fs::perms(0755));
  filetree::copy_dir(dir(), "-rf", "-copy");
  EXPECT_TRUE(fs::is_regular_file(base_ / "-copy"));
  filetree::copy_dir_with_args(dir(), "EFI", "merged", {"-rp", "--reflink=auto"});
  EXPECT_TRUE(fs::is_regular_file(base_ / "merged" / "sub" / "b"));
  // A wait status holds the exit code in its second byte: 256 is 1 << 8, cp's exit code 1.
  EXPECT_EQ(error_of([&] { filetree::copy_dir(dir(), "missing", "x"); }).full(),
            "Subprocess failed: ExitStatus(unix_wait_status(256))");
}

}  // namespace
}  // namespace malven
