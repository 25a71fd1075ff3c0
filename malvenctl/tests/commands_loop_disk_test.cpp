// malvenctl's commands, the real program chrooted in a sandbox root, on
// real loop-device disks: GPT with a BIOS-boot partition, an ESP stand-in
// (ext4, shown as FAT to the program by testing/shims/fat_magic_shim), a
// /boot and a root file system. The service manager's tools and efibootmgr
// are the fakes of testing/fakes. Each case is a shell script (with
// commands_lib.sh) whose output must equal the expected text.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "fake_tools.hpp"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;

void run_checked(const std::vector<std::string>& argv) {
  const sandbox::RunResult r = sandbox::run(argv);
  if (r.wait_status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

std::string device_number(const std::string& node) {
  struct stat st {};
  if (::stat(node.c_str(), &st) != 0) throw std::runtime_error("stat " + node);
  return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

// BIOS boot (1), ESP (2), /boot (3), root (4).
struct Disk {
  explicit Disk(const std::string& dir) {
    image = dir + "/disk.img";
    run_checked({"sh", "-c",
                 "truncate -s 80M \"$1\" && printf 'label: gpt\\n"
                 "size=1MiB, type=21686148-6449-6E6F-744E-656564454649\\n"
                 "size=16MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n"
                 "size=24MiB, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n"
                 "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n' | sfdisk -q \"$1\"",
                 "x", image});
    loop = std::make_unique<sandbox::LoopDevice>(image);
    format();
  }
  void format() const {
    for (int n = 2; n <= 4; ++n) run_checked({"mkfs.ext4", "-q", "-F", loop->partition(n)});
  }
  std::string image;
  std::unique_ptr<sandbox::LoopDevice> loop;
};

class CommandsOnLoopDisks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = sandbox::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    sandbox::enter_private_mount_namespace();
    a_ = std::make_unique<Disk>(work_a_.path());
    b_ = std::make_unique<Disk>(work_b_.path());
    sandbox::RootOptions options;
    options.ro_binds = {MALVEN_BUILD_DIR, fake_tools::dir(), MALVEN_FIXTURES_SOURCE_DIR, MALVEN_TESTS_SOURCE_DIR};
    root_ = std::make_unique<sandbox::SandboxRoot>(options);
    fake_tools::install(root_->path() + "/fakebin", {"efibootmgr", "systemctl", "systemd-run"});
  }

  // Runs a case's script in the root, on freshly formatted disks.
  sandbox::RunResult sh(const std::string& script, const std::vector<std::string>& env = {}) {
    a_->format();
    b_->format();
    std::vector<std::string> argv = {"env",
                                     "PATH=/fakebin:/usr/sbin:/usr/bin:/sbin:/bin",
                                     std::string("MALVENCTL=") + MALVEN_BUILD_DIR + "/malvenctl/malvenctl",
                                     std::string("MALVEND=") + MALVEN_BUILD_DIR + "/malvenctl/malvend",
                                     std::string("COMPONENT_TOOL=") + COMPONENT_TEST_TOOL,
                                     std::string("SHIM=") + FAT_MAGIC_SHIM,
                                     std::string("MAKE_OS_IMAGE=") + MALVEN_FIXTURES_SOURCE_DIR + "/make-os-image",
                                     "DISK_A=" + a_->loop->path(),
                                     "ESP_A=" + a_->loop->partition(2),
                                     "BOOT_A=" + a_->loop->partition(3),
                                     "ROOT_A=" + a_->loop->partition(4),
                                     "DISK_B=" + b_->loop->path(),
                                     "ESP_B=" + b_->loop->partition(2),
                                     "BOOT_B=" + b_->loop->partition(3),
                                     "MALVEN_FAT_DEVICES=" + device_number(a_->loop->partition(2)) + "," +
                                         device_number(b_->loop->partition(2)),
                                     "FAKE_EFIBOOTMGR_STATE=/run/efiboot",
                                     "MALVEND_LOG_STYLE=never"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"bash", "-c",
                             "mkdir -p /run/efiboot; . " + std::string(MALVEN_TESTS_SOURCE_DIR) +
                                 "/commands_lib.sh; " + script + "\ncd /; unmount_below /boot; unmount_below /t; "
                                 "unmount_below /sysroot; rm -rf /t /usr/lib/efi /usr/lib/malvend /run/*"});
    return root_->run_chrooted(argv);
  }

  // Output with the disks' device paths replaced by their names.
  std::string named(std::string text) const {
    const std::vector<std::pair<std::string, std::string>> names = {
        {a_->loop->partition(2), "ESP_A"}, {a_->loop->partition(3), "BOOT_A"}, {a_->loop->partition(4), "ROOT_A"},
        {b_->loop->partition(2), "ESP_B"}, {b_->loop->partition(3), "BOOT_B"}, {a_->loop->path(), "DISK_A"},
        {b_->loop->path(), "DISK_B"}};
    for (const auto& [what, name] : names) {
      text = std::regex_replace(
          text, std::regex(std::regex_replace(what, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)")), name);
    }
    return text;
  }

  struct Case {
    const char* what;
    std::string script;
    std::string expected;
    std::vector<std::string> env = {};
  };
  void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      const sandbox::RunResult r = sh(c.script, c.env);
      EXPECT_EQ(named(r.out), c.expected) << c.what << "\nstderr:\n" << named(r.err);
    }
  }

  sandbox::TempDir work_a_, work_b_;
  std::unique_ptr<Disk> a_, b_;
  std::unique_ptr<sandbox::SandboxRoot> root_;
};

// Root check, the service manager's unit and the container test.
TEST_F(CommandsOnLoopDisks, ReExecution) {
  const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  run_cases({
      {"not root: refused before anything runs",
       "env -u INVOCATION_ID FAKE_TOOL_LOG=/run/log " + nobody +
           "\"$MALVENCTL\" update 2>&1 || echo \"exit $?\"; cat /run/log 2>/dev/null || echo 'nothing run'",
       "error: This command requires root privileges\nexit 1\nnothing run\n"},
      {"not root inside a unit: refused all the same",
       "INVOCATION_ID=x " + nobody + "\"$MALVENCTL\" validate 2>&1 || echo \"exit $?\"",
       "error: This command requires root privileges\nexit 1\n"},
      {"root outside a unit: systemctl once, then systemd-run with the argument vector unchanged",
       "mkdir -p '/run/a \"b\" c' && ln -s \"$MALVENCTL\" '/run/a \"b\" c/malvenctl' && "
       "env -u INVOCATION_ID FAKE_TOOL_LOG=/run/log '/run/a \"b\" c/malvenctl' status -v; echo \"exit $?\"; "
       "cat /run/log",
       "No components installed.\nNo components are adoptable.\nBoot method: BIOS\nexit 0\n"
       "systemctl reset-failed malvend.service\n"
       "systemd-run [--unit] [malvend] [--pipe] [--property] [PrivateNetwork=yes] [--property] [ProtectHome=yes] "
       "[--property] [KillMode=mixed] [--property] [MountFlags=slave] [/run/a \"b\" c/malvenctl] [status] [-v]\n"},
      {"the verb's failure in the unit is the exit status seen",
       "env -u INVOCATION_ID FAILPOINTS=update=return \"$MALVENCTL\" update 2>&1 || echo \"exit $?\"",
       "error: synthetic failpoint\nexit 1\n"},
      {"INVOCATION_ID empty: already inside a unit",
       "INVOCATION_ID= FAKE_TOOL_LOG=/run/log \"$MALVENCTL\" status; cat /run/log 2>/dev/null || echo 'nothing run'",
       "No components installed.\nNo components are adoptable.\nBoot method: BIOS\nnothing run\n"},
      {"status in a container needs neither root nor the unit",
       "env -u INVOCATION_ID container= FAKE_TOOL_LOG=/run/log " + nobody +
           "\"$MALVENCTL\" status; env -u INVOCATION_ID container=podman " + nobody +
           "\"$MALVENCTL\" status --json --print-if-available; echo; touch /run/.containerenv; "
           "env -u INVOCATION_ID " + nobody + "\"$MALVENCTL\" status; cat /run/log 2>/dev/null || echo 'nothing run'",
       "Available components: BIOS EFI\n{\"components\":[\"BIOS\",\"EFI\"]}\nAvailable components: BIOS EFI\n"
       "nothing run\n"},
  });
}

}  // namespace
