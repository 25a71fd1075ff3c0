// The real program, chrooted in a sandbox root, meeting files of the OS
// image and of /boot that are not what they should be: the EFI update
// metadata as a FIFO, as a device node, as a link to dev/zero, and a state
// file that is a link. Each must end with a clear error at once, without
// reading: the program runs under an address-space limit far below what
// reading a device until memory runs out would take, and a FIFO that held
// it would be killed by the guard below (exit 137), never reported as a
// pass. No loop device is needed: status reads only these files before it
// fails.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sandbox.hpp"

namespace {

// An installed EFI component without a file tree, as the state file keeps
// it.
const std::string kState =
    R"({"installed":{"EFI":{"meta":{"timestamp":"2023-11-14T22:13:20Z","version":"grub2-2.12,shim-15.8",)"
    R"("versions":null},"filetree":null,"adopted-from":null}},"pending":null,"static-configs":null})";
const std::string kOffer = R"({"timestamp":"2023-11-14T22:15:00Z","version":"grub2-2.13,shim-15.8","versions":null})";

#ifdef MALVEN_SANITIZE
// The sanitizer reserves far more address space than any limit allows; it
// watches the resident size itself.
const std::string kMemoryCap = "env ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}hard_rss_limit_mb=256";
#else
// 64 MiB of address space: the program's own needs and the largest file
// it reads here (1 MiB of metadata), nothing like an endless device.
const std::string kMemoryCap = "prlimit --as=67108864 --";
#endif

class ImageFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = sandbox::unavailable_reason(); !why.empty()) GTEST_FAIL() << "the sandbox is needed: " << why;
    sandbox::enter_private_mount_namespace();
    sandbox::RootOptions options;
    options.ro_binds = {MALVEN_BUILD_DIR};
    root_ = std::make_unique<sandbox::SandboxRoot>(options);
  }

  // Runs `prepare` in the root after the state file and the updates
  // directory are in place, then malvenctl status (inside the service
  // manager's unit already); returns its output, standard error and the
  // exit status.
  std::string status_after(const std::string& prepare) const {
    const std::string script =
        "set -e; rm -rf /boot/* /usr/lib/malvend /usr/share/offer; mkdir -p /boot /usr/lib/malvend/updates; "
        "printf '%s' '" + kState +
        "' >/boot/malvend-state.json; cd /usr/lib/malvend/updates; " + prepare +
        "; cd /; set +e; "
        // The guard ends a run that waits: no pass can come of it.
        "INVOCATION_ID=test-unit timeout -s KILL 120 " +
        kMemoryCap + " " + MALVEN_BUILD_DIR + "/malvenctl/malvenctl status 2>&1; echo \"exit $?\"";
    const sandbox::RunResult r = root_->run_chrooted({"bash", "-c", script});
    return r.out + r.err;
  }

  std::unique_ptr<sandbox::SandboxRoot> root_;
};

TEST_F(ImageFilesTest, StatusRefusesMetadataAndStateFilesOfTheWrongKind) {
  struct Case {
    const char* what;
    std::string prepare;
    std::string expected;
  };
  const std::string wrong_kind = "error: Loading update for component EFI: \"usr/lib/malvend/updates/EFI.json\" is ";
  const std::vector<Case> cases = {
      {"regular metadata: the update is offered", "printf '%s' '" + kOffer + "' >EFI.json",
       "Component EFI\n  Installed: grub2-2.12,shim-15.8\n  Update: Available: grub2-2.13,shim-15.8\n"
       "No components are adoptable.\nBoot method: BIOS\nexit 0\n"},
      {"metadata through a relative link to a regular file of the image",
       "mkdir -p /usr/share/offer && printf '%s' '" + kOffer +
           "' >/usr/share/offer/EFI.json && ln -s ../../../share/offer/EFI.json EFI.json",
       "Component EFI\n  Installed: grub2-2.12,shim-15.8\n  Update: Available: grub2-2.13,shim-15.8\n"
       "No components are adoptable.\nBoot method: BIOS\nexit 0\n"},
      {"metadata as a FIFO", "mkfifo EFI.json", wrong_kind + "a FIFO, not a regular file\nexit 1\n"},
      {"metadata as a character device", "mknod EFI.json c 1 5",
       wrong_kind + "a character device, not a regular file\nexit 1\n"},
      {"metadata as a relative link to dev/zero", "ln -s ../../../../dev/zero EFI.json",
       wrong_kind + "a character device, not a regular file\nexit 1\n"},
      {"metadata larger than any offer, never read", "truncate -s 2G EFI.json",
       wrong_kind + "larger than 1048576 bytes\nexit 1\n"},
      {"the state file a link to a state file that reads well",
       "printf '%s' '" + kOffer + "' >EFI.json && mv /boot/malvend-state.json /boot/elsewhere.json && "
           "ln -s elsewhere.json /boot/malvend-state.json",
       "error: Loading saved state: \"boot/malvend-state.json\" is a symbolic link, not a regular file\nexit 1\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_after(c.prepare), c.expected) << c.what;
  }
}

}  // namespace
