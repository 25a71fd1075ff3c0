// The real findmnt inside a private mount namespace: a handle on a mount
// point, a handle on a directory that is none, and mounts stacked on one
// mount point.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "inspect/blockdev.hpp"
#include "inspect/filesystem.hpp"
#include "inspect/mount.hpp"
#include "sandbox.hpp"
#include "support/error_of.hpp"

namespace malven {
namespace {

class RealFindmnt : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = sandbox::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    sandbox::enter_private_mount_namespace();
  }
  // A tmpfs named `source` on `dir`, on top of whatever is mounted there.
  static void mount_tmpfs(const std::string& source, const std::string& dir) {
    std::filesystem::create_directories(dir);
    if (::mount(source.c_str(), dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
      throw std::runtime_error("mount: " + std::string(std::strerror(errno)));
    }
  }
  sandbox::TempDir work_;
};

TEST_F(RealFindmnt, HandleOnAMountPoint) {
  const std::string point = work_.path() + "/point";
  mount_tmpfs("malven-point", point);
  const Dir dir = Dir::open_ambient_dir(point);
  const mount::Filesystem fs = mount::inspect_filesystem_of_dir(dir);
  EXPECT_EQ(fs.source, "malven-point");
  EXPECT_EQ(fs.target, point);
  EXPECT_EQ(fs.fstype, "tmpfs");
  EXPECT_EQ(fs.maj_min, mount::device_number_of(dir));
  EXPECT_EQ(fs.options.rfind("rw,", 0), 0u) << fs.options;
  EXPECT_FALSE(fs.uuid.has_value());  // a tmpfs has none
  EXPECT_FALSE(fs.children.has_value());

  const filesystem::Filesystem small = filesystem::inspect_filesystem(dir);
  EXPECT_EQ(small.source, "malven-point");
  EXPECT_EQ(small.fstype, "tmpfs");
  EXPECT_FALSE(small.uuid.has_value());
  ::umount2(point.c_str(), MNT_DETACH);
}

TEST_F(RealFindmnt, HandleOnAPlainDirectoryIsTheToolsFailure) {
  const std::string point = work_.path() + "/point";
  mount_tmpfs("malven-point", point);
  std::filesystem::create_directories(point + "/plain");
  const Dir dir = Dir::open_ambient_dir(point + "/plain");
  // findmnt finds no mount at "." and exits 1 without a word.
  const std::string failed = "Subprocess failed: ExitStatus(unix_wait_status(256))\n";
  EXPECT_EQ(error_of([&] { mount::inspect_filesystem_of_dir(dir); }).chain(),
            (std::vector<std::string>{"Inspecting filesystem", failed}));
  EXPECT_EQ(error_of([&] { blockdev::list_dev_by_dir(dir); }).chain(),
            (std::vector<std::string>{"Inspecting filesystem", failed}));
  ::umount2(point.c_str(), MNT_DETACH);
}

TEST_F(RealFindmnt, StackedMountsGiveTheOneTheHandleIsOn) {
  const std::string point = work_.path() + "/point";
  mount_tmpfs("malven-lower", point);
  const Dir before = Dir::open_ambient_dir(point);
  mount_tmpfs("malven-upper", point);
  const Dir after = Dir::open_ambient_dir(point);

  // findmnt lists both, the hidden lower one first.
  const mount::Findmnt both = mount::run_findmnt({"--mountpoint"}, &after, ".");
  ASSERT_EQ(both.filesystems.size(), 2u);
  EXPECT_EQ(both.filesystems[0].source, "malven-lower");

  EXPECT_EQ(mount::inspect_filesystem_of_dir(after).source, "malven-upper");
  EXPECT_EQ(mount::inspect_filesystem_of_dir(before).source, "malven-lower");
  EXPECT_EQ(filesystem::inspect_filesystem(after).source, "malven-upper");
  EXPECT_EQ(filesystem::inspect_filesystem(before).source, "malven-lower");
  ::umount2(point.c_str(), MNT_DETACH);
  ::umount2(point.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace malven
