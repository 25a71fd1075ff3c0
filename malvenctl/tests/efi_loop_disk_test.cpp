// The EFI component on real loop-device disks in a sandbox root: finding,
// mounting and unmounting the EFI system partition, and the firmware boot
// entry. The ESP stand-ins are ext4 (no VFAT driver here); the shim
// testing/shims/fat_magic_shim makes the tool under test see the FAT type
// for the partitions the test lists, and only for those.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "fake_tools.hpp"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;

using sandbox::device_number;

// A 64 MiB GPT disk: an ESP (ext4 stand-in, partition 1) and a Linux
// partition (ext4).
const std::string kDiskLayout =
    "label: gpt\n"
    "size=16MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
    "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n";
// Matches the order of lines in kDiskLayout and the "--part" "1" in the expected efibootmgr
// commands. Moving the ESP within the layout means changing those expectations and the literal 2
// used for the Linux partition as well.
constexpr int kEsp = 1;

// GoogleTest builds a new fixture for each test, so the tests share no disks and no root. Within a
// test the rows of a table do share them, which is why the row scripts clean up after themselves.
// A test runs a script through sh() and compares the output after named() has removed the device
// names of this run.
class EfiOnLoopDisks : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine without the sandbox fails the test instead of skipping it. GTEST_FAIL returns from
    // SetUp, and GoogleTest does not run a test body after a fatal failure here, so the null a_,
    // b_ and root_ are not dereferenced.
    if (auto why = sandbox::unavailable_reason(); !why.empty()) GTEST_FAIL() << "the sandbox is needed: " << why;
    // Comes before the disks and the root are made, so that mounts made from here on belong to the
    // private namespace.
    sandbox::enter_private_mount_namespace();
    a_ = std::make_unique<sandbox::LoopDisk>(work_a_.path(), "64M", kDiskLayout, std::vector<int>{1, 2});
    b_ = std::make_unique<sandbox::LoopDisk>(work_b_.path(), "64M", kDiskLayout, std::vector<int>{1, 2});
    sandbox::RootOptions options;
    // Paths used inside the chroot must exist there under the same names as outside: the scenario
    // scripts, make-os-image and the fakes are all addressed by their outside paths.
    options.ro_binds = {MALVEN_BUILD_DIR, fake_tools::dir(), MALVEN_FIXTURES_SOURCE_DIR, MALVEN_TESTS_SOURCE_DIR};
    root_ = std::make_unique<sandbox::SandboxRoot>(options);
    // This runs outside the chroot, hence the root_->path() prefix on the link directory. The link
    // targets are absolute paths below fake_tools::dir(), so inside the chroot they resolve
    // through the bind above. install() throws when a fake is absent or not executable.
    fake_tools::install(root_->path() + "/fakebin", {"efibootmgr"});
    // Only for the scenarios that put it on PATH themselves.
    fake_tools::install(root_->path() + "/fakebin-lsblk", {"lsblk"});
  }

  // Runs a shell script in the root with the tool as $TOOL, the shim
  // given to it as $SHIM and both ESPs listed as FAT (or `fat` instead).
  sandbox::RunResult sh(const std::string& script, const std::vector<std::string>& env = {}) {
    // PATH starts with /fakebin, so efibootmgr resolves to the fake. /fakebin-lsblk is left out
    // and handed over as FAKE_LSBLK_BIN, so lsblk is not replaced unless a script asks for it.
    // Scripts use these variables instead of device paths because the loop numbers differ from run
    // to run.
    std::vector<std::string> argv = {"env",
                                     "PATH=/fakebin:/usr/sbin:/usr/bin:/sbin:/bin",
                                     std::string("TOOL=") + COMPONENT_TEST_TOOL,
                                     std::string("SHIM=") + FAT_MAGIC_SHIM,
                                     std::string("FREEZE_SHIM=") + FREEZE_LOG_SHIM,
                                     "FAKE_LSBLK_BIN=/fakebin-lsblk",
                                     "ESP_A=" + a_->loop.partition(kEsp),
                                     "ESP_B=" + b_->loop.partition(kEsp),
                                     "DISK_A=" + a_->loop.path(),
                                     "DISK_B=" + b_->loop.path(),
                                     "BOOT_A=" + a_->loop.partition(2),
                                     "BOOT_B=" + b_->loop.partition(2),
                                     std::string("MAKE_OS_IMAGE=") + MALVEN_FIXTURES_SOURCE_DIR + "/make-os-image",
                                     "MALVEN_FAT_DEVICES=" + device_number(a_->loop.partition(kEsp)) + "," + device_number(b_->loop.partition(kEsp)),
                                     "FAKE_EFIBOOTMGR_STATE=/run/efiboot"};
    // The caller's entries come after the defaults. env applies assignments from left to right, so
    // an entry with a name already set above wins; passing MALVEN_FAT_DEVICES, for example,
    // replaces the default list of both ESPs.
    argv.insert(argv.end(), env.begin(), env.end());
    // The state directory of the fake efibootmgr has to exist before a script writes
    // /run/efiboot/entries. The script text is the last part of the command line, so its exit
    // status becomes that of the whole run.
    argv.insert(argv.end(), {"sh", "-c", "mkdir -p /run/efiboot; " + script});
    return root_->run_chrooted(argv);
  }

  // Output with device paths and numbers replaced by ESP_A / ESP_B.
  std::string named(std::string text) const {
    // The order matters: partition paths are replaced before whole disks. With /dev/loop1 first,
    // /dev/loop1p1 would become DISK_Ap1, since the lookahead below rejects a following digit but
    // not a "p". Each name is escaped before it is used as a pattern, so a special character in it
    // stands for itself. The second partition of disk B has no entry here, and its number stays as
    // printed.
    for (const auto& [what, name] :
         std::vector<std::pair<std::string, std::string>>{{a_->loop.partition(kEsp), "ESP_A"},
                                                          {b_->loop.partition(kEsp), "ESP_B"},
                                                          {device_number(a_->loop.partition(kEsp)), "ESP_A"},
                                                          {device_number(b_->loop.partition(kEsp)), "ESP_B"},
                                                          {device_number(a_->loop.partition(2)), "BOOT_A"},
                                                          {a_->loop.path(), "DISK_A"},
                                                          {b_->loop.path(), "DISK_B"}}) {
      // Whole names only: loop1 and 259:1 must not match inside loop10 or 259:16.
      text = std::regex_replace(
          text, std::regex(std::regex_replace(what, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "(?![0-9])"),
          name);
    }
    return text;
  }

  // Members are destroyed in reverse order: first the root, then the disks, then the directories
  // the disks were made in. Keep this declaration order, so that nothing is removed while
  // something built on it still exists.
  sandbox::TempDir work_a_, work_b_;
  // Pointers, because the disks and the root can be built only in SetUp, after the check that the
  // sandbox is available.
  std::unique_ptr<sandbox::LoopDisk> a_, b_;
  std::unique_ptr<sandbox::SandboxRoot> root_;
};

// Unmounts everything below /r, stacked mounts included, last first.
const std::string kUnmountAll =
    "while m=$(awk '$5 ~ \"^/r/\" {p = $5} END {print p}' /proc/self/mountinfo) && [ -n \"$m\" ]; do "
    "umount \"$m\"; done; ";

// What efi_operations_scenario.sh prints.
const std::string kOperationsExpected =
    "metadata: {\"timestamp\":\"2023-11-14T22:13:20Z\",\"version\":\"grub2-2.12,shim-15.8\","
    "\"versions\":[{\"name\":\"grub2\",\"rpm_evr\":\"2.12\"},{\"name\":\"shim\",\"rpm_evr\":\"15.8\"}]}\n"
    "install:\n"
    "  \"version\":\"grub2-2.12,shim-15.8\", mounts left 0\n"
    "  ESP equals the payload\n"
    "  temporary names: 0\n"
    "update to payload 2:\n"
    "  \"version\":\"grub2-2.12,shim-15.8\", mounts left 0\n"
    "  ESP equals the payload\n"
    "  temporary names: 0\n"
    "the same payload again:\n"
    "  applying diff: additions: 0 removals: 0 changes: 0\n"
    "  the same record\n"
    "  mounts left 0\n"
    "validate:\n"
    "  Valid\n"
    "  Changed: grub2/2.12/EFI/vendorA/grubx64.efi\n"
    "  Removed: vendorA/fbx64.efi\n"
    "an ESP the shim does not list:\n"
    "  error: EFI mount is not a msdos filesystem, but is 61267\n"
    "  mounts left 0\n"
    "metadata gone:\n"
    "  error: No update metadata for component EFI found\n"
    "  mounts left 0\n"
    "adoption under systemd-boot:\n"
    "  (nothing to adopt)\n"
    "  mounts left 0\n"
    "adoption of a foreign ESP:\n"
    "  adopted from: \"version\":\"foreign-1\"\n"
    "  recorded payload-notes.txt: 0\n"
    "  grubx64.efi replaced\n"
    "  payload-notes.txt still missing\n"
    "  fbx64.efi still missing\n"
    "  extra file kept: extra\n"
    "  validate: Valid\n"
    "  the next update added payload-notes.txt\n";

// What efi_mirror_scenario.sh prints. The disks under the mirror come
// last-printed member first (B, then A). Each written ESP is frozen and
// thawed twice: once by the tree application, once by the component.
const std::string kMirrorExpected =
    "install on each disk:\n"
    "  \"version\":\"grub2-2.12,shim-15.8\", mounts left 0\n"
    "  ESP_A equals the payload\n"
    "  ESP_A temporary names: 0\n"
    "  ESP_B equals the payload\n"
    "  ESP_B temporary names: 0\n"
    "  no freeze\n"
    "update to payload 2, the ESP updated second mounted at /boot/efi beforehand:\n"
    "  mounts left 0\n"
    "  ESP_A equals the payload\n"
    "  ESP_A temporary names: 0\n"
    "  ESP_B equals the payload\n"
    "  ESP_B temporary names: 0\n"
    "  freeze ESP_B 0\n"
    "  thaw ESP_B 0\n"
    "  freeze ESP_B 0\n"
    "  thaw ESP_B 0\n"
    "  freeze ESP_A 0\n"
    "  thaw ESP_A 0\n"
    "  freeze ESP_A 0\n"
    "  thaw ESP_A 0\n"
    "the same payload again:\n"
    "  applying diff: additions: 0 removals: 0 changes: 0\n"
    "  applying diff: additions: 0 removals: 0 changes: 0\n"
    "  the same record\n"
    "  mounts left 0\n"
    "  ESP_A equals the payload\n"
    "  ESP_A temporary names: 0\n"
    "  ESP_B equals the payload\n"
    "  ESP_B temporary names: 0\n"
    "  freeze ESP_B 0\n"
    "  thaw ESP_B 0\n"
    "  freeze ESP_B 0\n"
    "  thaw ESP_B 0\n"
    "  freeze ESP_A 0\n"
    "  thaw ESP_A 0\n"
    "  freeze ESP_A 0\n"
    "  thaw ESP_A 0\n"
    "validate:\n"
    "  Valid\n"
    "  Changed: grub2/2.12/EFI/vendorA/grubx64.efi\n"
    "  mounts left 0\n";

// Each row prepares a fresh /r, hands the tool a list of steps in one run, and compares the result
// of every step, the remembered mount point and the mounts then present below /r. The expected
// errors show the candidates in order: boot/efi, efi, boot. Stacked mounts are listed bottom
// first, so the last line for a path is the one in effect.
TEST_F(EfiOnLoopDisks, MountingTheEsp) {
  struct Case {
    const char* what;
    std::string prepare;  // shell, in a fresh root /r
    // Arguments of mount-steps, split by the shell and run in order within one process, so a later
    // "unmount" acts on what an earlier step remembered.
    std::string steps;
    std::string expected;
    // Extra environment for the row, passed on to sh(). Most rows need none.
    std::vector<std::string> env = {};
  };
  // Expected texts use the names put in by named(), plus 0:X for a tmpfs. In the row with the
  // other ESP mounted, the first unmount must take off ESP_A alone and leave ESP_B, which the
  // following "ensure" then reuses without a second mount.
  const std::vector<Case> cases = {
      {"/boot/efi a plain directory, /boot not FAT: nothing to reuse, mounted on /boot/efi", "mkdir -p /r/boot/efi",
       "get ensure=$ESP_A unmount",
       "get: (none) (remembered nothing)\n"
       "ensure=ESP_A: /r/boot/efi (remembered /r/boot/efi)\n  mounted /r/boot/efi ESP_A\n"
       "unmount: ok (remembered nothing)\n"},
      {"/boot/efi absent, /efi present", "mkdir -p /r/efi /r/boot", "mount=$ESP_A unmount",
       "mount=ESP_A: /r/efi (remembered /r/efi)\n  mounted /r/efi ESP_A\nunmount: ok (remembered nothing)\n"},
      {"no candidate at all: the root and the candidates named", "mkdir -p /r", "mount=$ESP_A",
       "mount=ESP_A: error: No mount point found for the ESP below \"/r\": \"/r/boot/efi\" does not exist, "
       "\"/r/efi\" does not exist, \"/r/boot\" does not exist; create \"/r/boot/efi\" for it "
       "(remembered nothing)\n"},
      // The ESP never hides a separate /boot: the state file and GRUB's
      // directory would land on the ESP.
      {"/boot its own file system, no /boot/efi or /efi: refused, nothing mounted",
       "mkdir -p /r/boot && mount $BOOT_A /r/boot", "mount=$ESP_A ensure=$ESP_A",
       "mount=ESP_A: error: No mount point found for the ESP below \"/r\": \"/r/boot/efi\" does not exist, "
       "\"/r/efi\" does not exist, \"/r/boot\" is the mount point of the boot file system, which the ESP must "
       "not hide; create \"/r/boot/efi\" for it (remembered nothing)\n  mounted /r/boot BOOT_A\n"
       "ensure=ESP_A: error: No mount point found for the ESP below \"/r\": \"/r/boot/efi\" does not exist, "
       "\"/r/efi\" does not exist, \"/r/boot\" is the mount point of the boot file system, which the ESP must "
       "not hide; create \"/r/boot/efi\" for it (remembered nothing)\n  mounted /r/boot BOOT_A\n"},
      {"the ESP at /boot, a plain directory: mounted there", "mkdir -p /r/boot", "mount=$ESP_A unmount",
       "mount=ESP_A: /r/boot (remembered /r/boot)\n  mounted /r/boot ESP_A\nunmount: ok (remembered nothing)\n"},
      {"the ESP at /boot, already mounted there: reused", "mkdir -p /r/boot && mount $ESP_A /r/boot",
       "ensure=$ESP_A unmount",
       "ensure=ESP_A: /r/boot (remembered /r/boot)\n  mounted /r/boot ESP_A\nunmount: ok (remembered nothing)\n"},
      {"a FAT mount found is reused, and unmounted at the end", "mkdir -p /r/boot/efi && mount $ESP_A /r/boot/efi",
       "get unmount",
       "get: /r/boot/efi (remembered /r/boot/efi)\n  mounted /r/boot/efi ESP_A\nunmount: ok (remembered nothing)\n"},
      {"a read-only FAT mount is made writable before it is reused",
       "mkdir -p /r/boot/efi && mount -o ro $ESP_A /r/boot/efi", "get",
       "get: /r/boot/efi (remembered /r/boot/efi)\n  mounted /r/boot/efi ESP_A\n"},
      {"a mount of another type is mounted over", "mkdir -p /r/boot/efi && mount -t tmpfs other /r/boot/efi",
       "ensure=$ESP_A unmount",
       "ensure=ESP_A: /r/boot/efi (remembered /r/boot/efi)\n  mounted /r/boot/efi 0:X\n  mounted /r/boot/efi ESP_A\n"
       "unmount: ok (remembered nothing)\n  mounted /r/boot/efi 0:X\n"},
      {"the other ESP mounted at /boot/efi is not taken for the one asked for",
       "mkdir -p /r/boot/efi && mount $ESP_B /r/boot/efi", "ensure=$ESP_A unmount ensure=$ESP_B unmount",
       "ensure=ESP_A: /r/boot/efi (remembered /r/boot/efi)\n  mounted /r/boot/efi ESP_B\n"
       "  mounted /r/boot/efi ESP_A\n"
       "unmount: ok (remembered nothing)\n  mounted /r/boot/efi ESP_B\n"
       "ensure=ESP_B: /r/boot/efi (remembered /r/boot/efi)\n  mounted /r/boot/efi ESP_B\n"
       "unmount: ok (remembered nothing)\n"},
      {"a kernel without the mount-root attribute",
       "mkdir -p /r/boot/efi && mount $ESP_A /r/boot/efi",
       "get",
       "get: error: could not determine if \"/r/boot/efi\" is a mount point (kernel too old for MOUNT_ROOT) "
       "(remembered nothing)\n  mounted /r/boot/efi ESP_A\n",
       {"MALVEN_NO_MOUNT_ROOT=1"}},
      {"unmount with nothing remembered runs nothing", "mkdir -p /r", "unmount", "unmount: ok (remembered nothing)\n"},
  };
  for (const Case& c : cases) {
    // LD_PRELOAD is set for the tool alone, so mount and umount in the script run without the
    // shim. The mounts must be gone before rm -rf, which would otherwise descend into a mounted
    // ESP and delete its files. Because of set -e, a non-zero exit of the tool ends the script
    // before this cleanup, and the next row would find /r still in place.
    const sandbox::RunResult r = sh("set -e; " + c.prepare + "; LD_PRELOAD=$SHIM $TOOL mount-steps /r " + c.steps +
                                        "; " + kUnmountAll + "rm -rf /r",
                                    c.env);
    // A tmpfs has a device number with major 0 and a minor that the kernel picks at mount time, so
    // " 0:57" becomes " 0:X". The leading space keeps the pattern from matching the end of a
    // longer major such as 10:57.
    std::string out = std::regex_replace(named(r.out), std::regex(R"( 0:\d+)"), " 0:X");
    // EXPECT rather than ASSERT, so one failing row does not hide the results of the rows after
    // it.
    EXPECT_EQ(out, c.expected) << c.what << "\n" << r.err;
  }
}

// Each row is checked in up to three places: the commands the tool says it executes, the calls the
// fake efibootmgr logged, and the entries left in the fake's state file. A row that must stop
// early shows it by an empty log.
TEST_F(EfiOnLoopDisks, FirmwareEntries) {
  // mkdir -p and touch can be repeated, which matters because the file system on ESP_A outlives
  // the row: the cleanup unmounts it before deleting /r.
  const std::string esp_tree =
      "mkdir -p /r/esp && mount $ESP_A /r/esp && mkdir -p /r/esp/EFI/vendorA && "
      "touch /r/esp/EFI/vendorA/shimx64.efi; ";
  // A tmpfs over /sys/firmware lets the row build its own efivars directory, whatever the host
  // booted with. The one variable file makes the directory non-empty, which separates these rows
  // from the "empty efivars" row.
  const std::string efivars =
      "mount -t tmpfs efi /sys/firmware && mkdir -p /sys/firmware/efi/efivars && "
      "printf '\\7\\0\\0\\0' > /sys/firmware/efi/efivars/Boot0000-8be4df61-93ca-11d2-aa0d-00e098032b8c; ";
  // Fields are separated by tabs: ID, label and a third field that the final comparison drops. The
  // product name is the text before " release", here "Sample OS". Entries 0000, 0002 and 0003
  // match it in any case and are expected to go; 0001 has another label, and 1000 is expected to
  // stay.
  const std::string listing =
      "printf '0000\\tSample OS\\tx\\n0001\\tOther\\ty\\n0002\\tSAMPLE OS\\tz\\n1000\\tSample OS\\tw\\n"
      "0003\\tsample os\\tv\\n' > /run/efiboot/entries; mkdir -p /r/etc && "
      "echo 'Sample OS release 1 (Test)' > /etc/system-release; ";
  // The product name in etc/system-release and the entries already there
  // ("ID<tab>LABEL" lines).
  const auto product = [&](const std::string& name, const std::string& entries) {
    // The entries are used as a printf format, so "\\t" in the C++ source reaches the shell as \t
    // and is written as a tab. Neither argument may contain a single quote, and a percent sign in
    // the entries would be read as a conversion. /etc/system-release is not removed between rows,
    // so every row writes it again through this or through the listing.
    return efivars + "printf '" + entries + "' > /run/efiboot/entries; mkdir -p /r/etc && echo '" + name +
           " release 1' > /etc/system-release; ";
  };
  // The tool prints its arguments quoted, with backslashes doubled, so four in the source stand
  // for two in the output. The text stops after "--label" for each row to add its own quoted name.
  const std::string create =
      "Executing: \"efibootmgr\" \"--create\" \"--disk\" \"DISK_A\" \"--part\" \"1\" "
      "\"--loader\" \"\\\\EFI\\\\vendorA\\\\shimx64.efi\" \"--label\" ";
  // The same call as the fake logs it: no quotes and single backslashes.
  const std::string create_log =
      "efibootmgr --create --disk DISK_A --part 1 --loader \\EFI\\vendorA\\shimx64.efi --label ";
  // The row's outputs are split by the markers that the script prints between them.
  struct Case {
    const char* what;
    std::string prepare;
    // Lines starting with "Executing: " or "error: ", before the "---" marker.
    std::string expected_out;
    // Calls logged by the fake, after the marker. A listing call has no arguments and is logged as
    // "efibootmgr " with the space kept.
    std::string expected_log;
    std::vector<std::string> env = {};
    // The entries left ("ID<tab>LABEL" lines), when the row checks them.
    std::optional<std::string> expected_entries = std::nullopt;
  };
  // The Unicode rows fail under simple per-character or ASCII case folding. U+0130 becomes "i"
  // plus U+0307, so it matches that entry while plain "I OS", lowered to "i os", stays. The final
  // capital sigma becomes U+03C2, not U+03C3. The two letters D and U+017D are not the digraph
  // U+01C4, so entry 0004 stays. A new entry takes the freed ID 0000.
  const std::vector<Case> cases = {
      {"every entry of the product deleted in order, one created",
       efivars + listing,
       "Executing: \"efibootmgr\" \"-b\" \"0000\" \"-B\"\n"
       "Executing: \"efibootmgr\" \"-b\" \"0002\" \"-B\"\n"
       "Executing: \"efibootmgr\" \"-b\" \"0003\" \"-B\"\n"
       "Executing: \"efibootmgr\" \"--create\" \"--disk\" \"DISK_A\" \"--part\" \"1\" \"--loader\" "
       "\"\\\\EFI\\\\vendorA\\\\shimx64.efi\" \"--label\" \"Sample OS\"\n",
       "efibootmgr \nefibootmgr -b 0000 -B\nefibootmgr -b 0002 -B\nefibootmgr -b 0003 -B\n"
       "efibootmgr --create --disk DISK_A --part 1 --loader \\EFI\\vendorA\\shimx64.efi --label Sample OS\n",
       {},
       "0000\tSample OS\n0001\tOther\n1000\tSample OS\n"},
      // Labels compare in full Unicode lower case: the old entry is
      // replaced, never left beside the new one.
      {"a capital digraph: its titlecase and lower-case forms match too",
       product("\u01C4 OS",
               "0000\\t\u01C4 OS\\tx\\n0001\\tOther\\ty\\n0002\\t\u01C5 OS\\tz\\n"
               "0003\\t\u01C6 os\\tv\\n0004\\tD\u017D OS\\tw\\n"),
       "Executing: \"efibootmgr\" \"-b\" \"0000\" \"-B\"\n"
       "Executing: \"efibootmgr\" \"-b\" \"0002\" \"-B\"\n"
       "Executing: \"efibootmgr\" \"-b\" \"0003\" \"-B\"\n" +
           create + "\"\u01C4 OS\"\n",
       "efibootmgr \nefibootmgr -b 0000 -B\nefibootmgr -b 0002 -B\nefibootmgr -b 0003 -B\n" + create_log +
           "\u01C4 OS\n",
       {},
       "0000\t\u01C4 OS\n0001\tOther\n0004\tD\u017D OS\n"},
      {"a capital with tonos",
       product("\u0386 OS", "0000\\t\u03AC os\\tx\\n0001\\t\u0386 OS\\ty\\n"),
       "Executing: \"efibootmgr\" \"-b\" \"0000\" \"-B\"\n"
       "Executing: \"efibootmgr\" \"-b\" \"0001\" \"-B\"\n" +
           create + "\"\u0386 OS\"\n",
       "efibootmgr \nefibootmgr -b 0000 -B\nefibootmgr -b 0001 -B\n" + create_log + "\u0386 OS\n",
       {},
       "0000\t\u0386 OS\n"},
      {"a lower case longer than the name: a dotted capital I",
       product("\u0130 OS", "0000\\ti\u0307 os\\tx\\n0001\\tI OS\\ty\\n"),
       "Executing: \"efibootmgr\" \"-b\" \"0000\" \"-B\"\n" + create + "\"\u0130 OS\"\n",
       "efibootmgr \nefibootmgr -b 0000 -B\n" + create_log + "\u0130 OS\n",
       {},
       "0000\t\u0130 OS\n0001\tI OS\n"},
      {"a capital sigma ending a word takes the final form",
       product("\u039F\u0394\u039F\u03A3 OS", "0000\\t\u039F\u03B4\u03BF\u03C2 OS\\tx\\n"),
       "Executing: \"efibootmgr\" \"-b\" \"0000\" \"-B\"\n" + create + "\"\u039F\u0394\u039F\u03A3 OS\"\n",
       "efibootmgr \nefibootmgr -b 0000 -B\n" + create_log + "\u039F\u0394\u039F\u03A3 OS\n",
       {},
       "0000\t\u039F\u0394\u039F\u03A3 OS\n"},
      {"not booted through EFI", listing, "", ""},
      {"read-only efivars", efivars + listing + "mount -o remount,ro /sys/firmware; ", "", ""},
      {"empty efivars", "mount -t tmpfs efi /sys/firmware && mkdir -p /sys/firmware/efi/efivars; " + listing, "", ""},
      {"an empty product name stops before efibootmgr runs",
       efivars + listing + "echo 'release 2' > /etc/system-release; ",
       "error: Updating EFI firmware variables: The product name is empty: no boot entry can be named\n", ""},
      {"a listing that is not UTF-8",
       efivars + listing + "printf '0000\\tSample \\377\\tx\\n' > /run/efiboot/entries; ",
       "error: Updating EFI firmware variables: Clearing EFI boot entries that match target Sample OS: "
       "invalid utf-8 sequence of 1 bytes from index 70\n",
       "efibootmgr \n"},
      {"a failing listing",
       efivars + listing,
       "error: Updating EFI firmware variables: Clearing EFI boot entries that match target Sample OS: "
       "Failed to invoke efibootmgr\n",
       "efibootmgr \n",
       {"FAKE_EFIBOOTMGR_FAIL=list"}},
  };
  for (const Case& c : cases) {
    // "|| true" after the tool keeps set -e from ending the script in rows that expect an error,
    // so the markers and the cleanup still follow. The log and the entries are deleted for the
    // next row, which would otherwise see old calls. Unmounting /sys/firmware may fail, as rows
    // not booted through EFI never mounted it.
    const sandbox::RunResult r = sh(
        "set -e; " + esp_tree + c.prepare +
            "LD_PRELOAD=$SHIM FAKE_TOOL_LOG=/run/log $TOOL update-firmware $DISK_A /r/esp vendorA 2>&1 || true; "
            "echo ---; cat /run/log 2>/dev/null || true; echo ===; cut -f1,2 /run/efiboot/entries 2>/dev/null || true; "
            "rm -f /run/log /run/efiboot/entries; "
            "umount /r/esp; umount /sys/firmware 2>/dev/null || true; rm -rf /r",
        c.env);
    // Only what the tool says: the fake prints its listing after changes,
    // as the real tool does.
    std::string out;
    std::istringstream lines(named(r.out));
    for (std::string line; std::getline(lines, line);) {
      // The "===" marker and the entry lines, which begin with an ID, match none of these
      // prefixes, so the kept text ends with the log.
      if (line.starts_with("Executing: ") || line.starts_with("error: ") || line == "---" ||
          line.starts_with("efibootmgr ")) {
        out += line + "\n";
      }
    }
    // Checked before the substr calls below, which would otherwise work with npos. A missing
    // marker means the script stopped early, and ASSERT then ends the whole test.
    const size_t cut = out.find("---\n");
    ASSERT_NE(cut, std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(out.substr(0, cut), c.expected_out) << c.what << "\n" << r.err;
    // 4 is the length of "---\n"; the same holds for "===\n" below.
    EXPECT_EQ(out.substr(cut + 4), c.expected_log) << c.what;
    const std::string all = named(r.out);
    // Taken from the unfiltered output, because the loop above drops the entry lines. The search
    // runs from the end, so the marker found is the last one.
    const size_t left = all.rfind("===\n");
    ASSERT_NE(left, std::string::npos) << c.what << "\n" << r.err;
    // A row without expected entries is not compared; an empty string would instead demand that no
    // entries are left.
    if (c.expected_entries) {
      EXPECT_EQ(all.substr(left + 4), *c.expected_entries) << c.what;
    }
  }
}

TEST_F(EfiOnLoopDisks, InstallUpdateValidateAdopt) {
  // The script runs its steps in one sandbox session, each building on the state left by the one
  // before, so the first difference in the output is the one to look at.
  const sandbox::RunResult r = sh(std::string(MALVEN_TESTS_SOURCE_DIR) + "/efi_operations_scenario.sh");
  // Not an ASSERT: after a failure the output is still compared, which shows how far the script
  // got.
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(named(r.out), kOperationsExpected) << r.err;
}

// Two disks under a /boot mirror (presented by fake-lsblk): install on
// each, an update to the second payload with the ESP updated second
// already mounted at /boot/efi, the same payload again, validate. Each
// ESP is frozen and thawed after it is written, also when nothing changed.
TEST_F(EfiOnLoopDisks, MirrorOverTwoDisks) {
  // Runs with the same environment as the other scenarios; FAKE_LSBLK_BIN tells the script where
  // the fake lsblk is.
  const sandbox::RunResult r = sh(std::string(MALVEN_TESTS_SOURCE_DIR) + "/efi_mirror_scenario.sh");
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  // named() turns the devices in the freeze and thaw lines into ESP_A and ESP_B, so the comparison
  // also fixes the order in which the two disks are handled.
  EXPECT_EQ(named(r.out), kMirrorExpected) << r.err;
}

// The ESP installed with the firmware update, copied to FAT, boots under
// OVMF through the entry the fake efibootmgr recorded, not the removable
// path: shim, then GRUB, whose built-in configuration prints the payload's
// version and reads the grub.cfg beside it; after the update, the second
// payload's version. Registered on its own (a QEMU slot, label qemu).
TEST_F(EfiOnLoopDisks, InstalledEspBootsUnderOvmf) {
  const sandbox::RunResult r = sh(std::string(MALVEN_TESTS_SOURCE_DIR) + "/efi_boot_scenario.sh");
  // ASSERT, since the boots below need both the entry printed by the script and the trees it
  // leaves in /run.
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("entry: ([^\n]*)\n"))) << r.out;
  // Copied out of the match and kept as printed: the boot below needs the real partition GUID, so
  // only the comparison works on a normalised text.
  const std::string entry = m[1];
  // The GUID differs for each new disk and is matched by shape alone. The other numbers follow
  // from kDiskLayout in 512-byte sectors: 0x8000 is 32768 sectors, the 16 MiB of the ESP, and
  // 0x800 is 2048 sectors, a start at 1 MiB.
  EXPECT_EQ(std::regex_replace(entry, std::regex(R"(HD\(1,GPT,[0-9a-fA-F-]{36},0x800,0x8000\))"), "HD(ESP_A)"),
            "0000\tSample OS\tHD(ESP_A)/File(\\EFI\\vendorA\\shimx64.efi)");
  for (const std::string version : {"1", "2"}) {
    // This runs outside the chroot, so the tree is reached through root_->path() and the disk
    // through its image file. Both versions boot with the same entry, as the update must not need
    // a new one. python3 -B writes no bytecode files beside the sources.
    const sandbox::RunResult boot = sandbox::run(
        {"env", std::string("PYTHONPATH=") + MALVEN_QEMU_SOURCE_DIR, "python3", "-B",
         std::string(MALVEN_TESTS_SOURCE_DIR) + "/efi_esp_boot.py", "--disk", a_->image, "--tree",
         root_->path() + "/run/esp-tree-" + version, "--entry", entry, "--helper", MALVEN_QEMU_EFI_HELPER, "--expect",
         "Welcome to GRUB!", "--expect", "malven payload " + version, "--expect", "malven grub.cfg marker"});
    // The raw wait status is zero only for a normal exit with code 0, so a helper killed by a
    // signal fails here too.
    EXPECT_EQ(boot.wait_status, 0) << "payload " << version << "\n" << boot.out << boot.err;
  }
}

}  // namespace
