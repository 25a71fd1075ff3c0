// The ostree setting on a real repository made by `ostree init` at the
// fixed path /sysroot/ostree/repo of a sandbox root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "inspect/ostree_bootloader.hpp"
#include "sandbox.hpp"

namespace malven::ostreeutil {
namespace {

// Drives the functions against the real tool in three states: a new repository, one with the
// option set, and none at all.
TEST(OstreeRepo, GetAndSetTheBootloaderOption) {
  if (auto why = sandbox::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  // Entered before the root is built, so that mounts made from here on stay in this namespace.
  sandbox::enter_private_mount_namespace();
  sandbox::SandboxRoot root;
  std::filesystem::create_directories(root.path() + "/sysroot/ostree/repo");
  const sandbox::RunResult init = root.run_chrooted({"ostree", "init", "--repo=/sysroot/ostree/repo", "--mode=bare"});
  ASSERT_EQ(init.wait_status, 0) << init.err;

  // The functions use a fixed absolute path, so they have to run inside the chroot. The findings
  // come back as text and are checked outside.
  const std::string out = root.call_chrooted([] {
    // The quotes keep an empty value ('') apart from unset.
    auto show = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : std::string("unset"); };
    std::string s = "before: " + show(get_ostree_bootloader()) + "\n";
    set_ostree_bootloader();
    s += "after: " + show(get_ostree_bootloader()) + "\n";
    return s;
  });
  EXPECT_EQ(out, "before: unset\nafter: 'none'\n");
  std::ifstream config(root.path() + "/sysroot/ostree/repo/config");
  std::stringstream text;
  text << config.rdbuf();
  // Matching both lines together shows that the key landed in the sysroot group.
  EXPECT_NE(text.str().find("[sysroot]\nbootloader=none\n"), std::string::npos) << text.str();

  // Without a repository: the query is unset, setting fails.
  const sandbox::RunResult rm = root.run_chrooted({"rm", "-rf", "/sysroot/ostree"});
  ASSERT_EQ(rm.wait_status, 0);
  const std::string gone = root.call_chrooted([] {
    // A missing repository makes ostree exit non-zero, which the getter reports as no value and
    // the setter as an exception.
    std::string s = get_ostree_bootloader() ? "set\n" : "unset\n";
    try {
      set_ostree_bootloader();
    } catch (const Error& e) {
      s += e.full() + "\n";
    }
    return s;
  });
  EXPECT_EQ(gone, "unset\nFailed to set 'sysroot.bootloader' to 'none' in ostree repo config\n");
}

}  // namespace
}  // namespace malven::ostreeutil
