// malvenctl's commands, the real program chrooted in a sandbox root, on
// real loop-device disks: GPT with a BIOS-boot partition, an ESP stand-in
// (ext4, shown as FAT to the program by testing/shims/fat_magic_shim), a
// /boot and a root file system. The service manager's tools and efibootmgr
// are the fakes of testing/fakes. Each case is a shell script (with
// commands_lib.sh) whose output must equal the expected text.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "fake_tools.hpp"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;

using sandbox::device_number;

// BIOS boot (1), ESP (2), /boot (3), root (4).
const std::string kDiskLayout =
    "label: gpt\n"
    "size=1MiB, type=21686148-6449-6E6F-744E-656564454649\n"
    "size=16MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
    "size=24MiB, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"
    "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n";

class CommandsOnLoopDisks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = sandbox::unavailable_reason(); !why.empty()) GTEST_FAIL() << "the sandbox is needed: " << why;
    sandbox::enter_private_mount_namespace();
    a_ = std::make_unique<sandbox::LoopDisk>(work_a_.path(), "80M", kDiskLayout, std::vector<int>{2, 3, 4});
    b_ = std::make_unique<sandbox::LoopDisk>(work_b_.path(), "80M", kDiskLayout, std::vector<int>{2, 3, 4});
    sandbox::RootOptions options;
    options.ro_binds = {MALVEN_BUILD_DIR, fake_tools::dir(), MALVEN_FIXTURES_SOURCE_DIR, MALVEN_TESTS_SOURCE_DIR,
                        MALVEN_GRUB2_STATIC_DIR};
    root_ = std::make_unique<sandbox::SandboxRoot>(options);
    fake_tools::install(root_->path() + "/fakebin", {"efibootmgr", "systemctl", "systemd-run"});
  }

  // Runs a case's script in the root, on freshly formatted disks.
  sandbox::RunResult sh(const std::string& script, const std::vector<std::string>& env = {}) {
    a_->format();
    b_->format();
    std::vector<std::string> argv = {
        "env",
        "PATH=/fakebin:/usr/sbin:/usr/bin:/sbin:/bin",
        std::string("MALVENCTL=") + MALVEN_BUILD_DIR + "/malvenctl/malvenctl",
        std::string("MALVEND=") + MALVEN_BUILD_DIR + "/malvenctl/malvend",
        std::string("COMPONENT_TOOL=") + COMPONENT_TEST_TOOL,
        std::string("SHIM=") + FAT_MAGIC_SHIM,
        std::string("MAKE_OS_IMAGE=") + MALVEN_FIXTURES_SOURCE_DIR + "/make-os-image",
        std::string("MALVEN_GRUB2_STATIC_DIR=") + MALVEN_GRUB2_STATIC_DIR,
        std::string("MALVEN_HDIO_SHIM=") + HDIO_GEOMETRY_SHIM,
        "DISK_A=" + a_->loop.path(),
        "ESP_A=" + a_->loop.partition(2),
        "BOOT_A=" + a_->loop.partition(3),
        "ROOT_A=" + a_->loop.partition(4),
        "DISK_B=" + b_->loop.path(),
        "ESP_B=" + b_->loop.partition(2),
        "BOOT_B=" + b_->loop.partition(3),
        "ROOT_B=" + b_->loop.partition(4),
        "MALVEN_FAT_DEVICES=" + device_number(a_->loop.partition(2)) + "," + device_number(b_->loop.partition(2)),
        "FAKE_EFIBOOTMGR_STATE=/run/efiboot",
        "MALVEND_LOG_STYLE=never"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(),
                {"bash", "-c",
                 "mkdir -p /run/efiboot; . " + std::string(MALVEN_TESTS_SOURCE_DIR) + "/commands_lib.sh; (\n" + script +
                     "\n); status=$?; set +e; cd /; umount /sys/firmware 2>/dev/null; unmount_below /run/esp; "
                     "unmount_below /boot; unmount_below /t; unmount_below /sysroot; unmount_below /usr/lib/efi; "
                     "rm -rf /t /sysroot /ostree /boot/* /usr/lib/efi /usr/lib/malvend /run/*; "
                     "[ $status = 0 ] || echo \"(script failed: $status)\""});
    return root_->run_chrooted(argv);
  }

  // Output with the disks' device paths replaced by their names.
  std::string named(std::string text) const {
    const std::vector<std::pair<std::string, std::string>> names = {
        {a_->loop.partition(2), "ESP_A"}, {a_->loop.partition(3), "BOOT_A"}, {a_->loop.partition(4), "ROOT_A"},
        {b_->loop.partition(2), "ESP_B"}, {b_->loop.partition(3), "BOOT_B"}, {b_->loop.partition(4), "ROOT_B"},
        {a_->loop.path(), "DISK_A"},      {b_->loop.path(), "DISK_B"}};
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
  std::unique_ptr<sandbox::LoopDisk> a_, b_;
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
           "env -u INVOCATION_ID " +
           nobody + "\"$MALVENCTL\" status; cat /run/log 2>/dev/null || echo 'nothing run'",
       "Available components: BIOS EFI\n{\"components\":[\"BIOS\",\"EFI\"]}\nAvailable components: BIOS EFI\n"
       "nothing run\n"},
  });
}

// A target root on disk A (root partition on /t, its /boot on /t/boot)
// and the OS image's payload 1 in /usr.
const std::string kTarget =
    "\"$MAKE_OS_IMAGE\" / 1; LD_PRELOAD=$SHIM \"$COMPONENT_TOOL\" generate-meta / >/dev/null; "
    "mkdir -p /t && mount \"$ROOT_A\" /t && mkdir -p /t/boot && mount \"$BOOT_A\" /t/boot && mkdir -p /t/boot/efi; ";

TEST_F(CommandsOnLoopDisks, Install) {
  run_cases({
      {"the EFI component onto disk A: the state file records the payload",
       kTarget + "d install --component EFI --device \"$DISK_A\" /t; state_summary /t/boot/malvend-state.json; "
                 "esp_check; ls /t/run 2>/dev/null || echo 'no lock file'",
       "installed: EFI=grub2-2.12,shim-15.8; pending: null; static-configs: null; compact: True\n"
       "  EFI tree equals the payload\n"
       "ESP equals the payload, temporary names: 0\nno lock file\n"},
      {"a second install is refused before anything changes",
       kTarget + "d install --component EFI --device \"$DISK_A\" /t; umount /t/boot/efi 2>/dev/null || true; "
                 "before=$(sha256sum <\"$ESP_A\") state=$(sha256sum </t/boot/malvend-state.json); "
                 "d install --component EFI --device \"$DISK_A\" /t 2>&1 || echo \"exit $?\"; "
                 "[ \"$before\" = \"$(sha256sum <\"$ESP_A\")\" ] && echo 'ESP unchanged'; "
                 "[ \"$state\" = \"$(sha256sum </t/boot/malvend-state.json)\" ] && echo 'state unchanged'",
       "error: boot data installation failed: failed to install, invalid re-install attempted: "
       "/t/boot/malvend-state.json already exists\nexit 1\nESP unchanged\nstate unchanged\n"},
      {"two devices: the payload on both ESPs",
       kTarget + "d -v install --component EFI --device \"$DISK_A\" --device \"$DISK_B\" /t 2>&1 | grep Installed; "
                 "esp_check \"$ESP_A\"; esp_check \"$ESP_B\"; state_summary /t/boot/malvend-state.json",
       "[INFO  malvend] Installed EFI grub2-2.12,shim-15.8 to DISK_A\n"
       "[INFO  malvend] Installed EFI grub2-2.12,shim-15.8 to DISK_B\n"
       "ESP equals the payload, temporary names: 0\nESP equals the payload, temporary names: 0\n"
       "installed: EFI=grub2-2.12,shim-15.8; pending: null; static-configs: null; compact: True\n"
       "  EFI tree equals the payload\n"},
      {"a device without an ESP is skipped for EFI with a warning",
       kTarget + "d install --component EFI --device \"$BOOT_B\" --device \"$DISK_A\" /t 2>&1; esp_check",
       "[WARN  malvend] Skipping device BOOT_B for EFI: ESP partition not found on BOOT_B\n"
       "ESP equals the payload, temporary names: 0\n"},
      {"no device: BIOS skipped, EFI onto the ESP mounted below the target",
       kTarget + "mount \"$ESP_A\" /t/boot/efi; d -v install /t 2>&1 | grep -v '^\\[DEBUG'; esp_check; "
                 "state_summary /t/boot/malvend-state.json",
       "Skip installing component BIOS without target device\n"
       "[INFO  malvend] Installed EFI grub2-2.12,shim-15.8 to (auto)\n"
       "ESP equals the payload, temporary names: 0\n"
       "installed: EFI=grub2-2.12,shim-15.8; pending: null; static-configs: null; compact: True\n"
       "  EFI tree equals the payload\n"},
      {"an unknown component is refused before anything is installed",
       kTarget + "d install --component EFI --component XYZ --device \"$DISK_A\" /t 2>&1 || echo \"exit $?\"; "
                 "ls /t/boot/efi; ls /t/boot/malvend-state.json 2>/dev/null || echo 'no state file'",
       "error: boot data installation failed: Unknown component: XYZ\nexit 1\nno state file\n"},
      {"--filesystem: the disks under the file system",
       kTarget + "d install --component EFI --filesystem /t/boot /t; esp_check",
       "ESP equals the payload, temporary names: 0\n"},
      {"--auto on a machine booted through EFI (efivars stand-in): only the EFI component",
       kTarget + "mount -t tmpfs efi /sys/firmware && mkdir -p /sys/firmware/efi/efivars; "
                 "d -v install --auto --device \"$DISK_A\" /t 2>&1 | grep -v '^\\[DEBUG'; esp_check",
       "[INFO  malvend] System boot method: EFI\n"
       "[INFO  malvend] Installed EFI grub2-2.12,shim-15.8 to DISK_A\n"
       "ESP equals the payload, temporary names: 0\n"},
      {"--auto where the firmware directory cannot be examined: an error naming it",
       kTarget + "mount -t tmpfs efi /sys/firmware && ln -s efi /sys/firmware/efi; "
                 "d install --auto --device \"$DISK_A\" /t 2>&1 || echo \"exit $?\"",
       "error: boot data installation failed: Querying \"/sys/firmware/efi\": Too many levels of symbolic links "
       "(os error 40)\nexit 1\n"},
      {"both components onto disk A with the static configuration and the boot UUID, and the firmware entry",
       kTarget + "mount -t tmpfs efi /sys/firmware && mkdir -p /sys/firmware/efi/efivars && "
                 "printf '\\7\\0\\0\\0' >/sys/firmware/efi/efivars/Boot0000-8be4df61-93ca-11d2-aa0d-00e098032b8c; "
                 "d generate-update-metadata >/dev/null; "
                 "d install --device \"$DISK_A\" --write-uuid --update-firmware /t 2>/dev/null | "
                 "grep -v '^Boot\\|^Timeout'; state_summary /t/boot/malvend-state.json; ls /t/boot/grub2; "
                 "[ \"$(cat /t/boot/grub2/bootuuid.cfg)\" = \"set BOOT_UUID=\\\"$(blkid -s UUID -o value "
                 "\"$BOOT_A\")\\\"\" ] && "
                 "echo 'bootuuid.cfg names /boot'; mount \"$ESP_A\" /t/boot/efi; "
                 "cmp /t/boot/efi/EFI/vendorA/bootuuid.cfg /t/boot/grub2/bootuuid.cfg && "
                 "cmp /t/boot/efi/EFI/vendorA/grub.cfg /usr/lib/malvend/grub2-static/grub-static-efi.cfg && "
                 "echo 'the static EFI files on the ESP'",
       "Executing: \"efibootmgr\" \"--create\" \"--disk\" \"DISK_A\" \"--part\" \"2\" \"--loader\" "
       "\"\\\\EFI\\\\vendorA\\\\shimx64.efi\" \"--label\" \"Sample OS\"\n"
       "Added 10_menu.cfg\nAdded 30_entries.cfg\nInstalled: grub.cfg\nInstalled: bootuuid.cfg\n"
       "Installed: \"vendorA/grub.cfg\"\nInstalled: \"vendorA/bootuuid.cfg\"\n"
       "installed: BIOS=grub2-pc-2.06-1.x86_64,EFI=grub2-2.12,shim-15.8; pending: null; static-configs: set; "
       "compact: True\n  EFI tree equals the payload\n"
       "bootuuid.cfg\nfonts\ngrub.cfg\ngrubenv\ni386-pc\nlocale\nbootuuid.cfg names /boot\nthe static EFI files on the "
       "ESP\n"},
      {"two disks with the static configuration: its EFI files on both ESPs",
       kTarget + "d install --component EFI --device \"$DISK_A\" --device \"$DISK_B\" --with-static-configs /t "
                 ">/dev/null; for esp in \"$ESP_A\" \"$ESP_B\"; do mount \"$esp\" /run/esp 2>/dev/null || "
                 "{ mkdir -p /run/esp; mount \"$esp\" /run/esp; }; "
                 "cmp /run/esp/EFI/vendorA/grub.cfg /usr/lib/malvend/grub2-static/grub-static-efi.cfg && "
                 "echo \"static EFI file on $esp\"; umount /run/esp; done",
       "static EFI file on ESP_A\nstatic EFI file on ESP_B\n"},
      {"an image without BIOS metadata: BIOS skipped",
       kTarget + "d install --device \"$DISK_A\" /t; state_summary /t/boot/malvend-state.json | head -1",
       "Skip installing component BIOS without update metadata\n"
       "installed: EFI=grub2-2.12,shim-15.8; pending: null; static-configs: null; compact: True\n"},
      // An install that installs nothing fails and writes no state file,
      // which would refuse every later install.
      {"no metadata at all (before generate-update-metadata, or a wrong --src-root): refused; then installed",
       kTarget + "rm /usr/lib/malvend/updates/EFI.json; d install --device \"$DISK_A\" /t 2>&1 || echo \"exit $?\"; "
                 "mkdir -p /run/wrong; d install --src-root /run/wrong --component EFI --device \"$DISK_A\" /t 2>&1 || "
                 "echo \"exit $?\"; ls /t/boot/malvend-state.json 2>/dev/null || echo 'no state file'; "
                 "LD_PRELOAD=$SHIM \"$COMPONENT_TOOL\" generate-meta / >/dev/null; d install --device \"$DISK_A\" /t; "
                 "state_summary /t/boot/malvend-state.json | head -1",
       "Skip installing component BIOS without update metadata\nSkip installing component EFI without update metadata\n"
       "error: boot data installation failed: No update metadata for any component found in "
       "\"/usr/lib/malvend/updates\": malvend generate-update-metadata writes it while the OS image is built\nexit 1\n"
       "Skip installing component EFI without update metadata\n"
       "error: boot data installation failed: No update metadata for any component found in "
       "\"/run/wrong/usr/lib/malvend/updates\": malvend generate-update-metadata writes it while the OS image is "
       "built\nexit 1\nno state file\n"
       "Skip installing component BIOS without update metadata\n"
       "installed: EFI=grub2-2.12,shim-15.8; pending: null; static-configs: null; compact: True\n"},
      // The ESP serving as /boot: a plain boot directory, or the ESP
      // mounted there already; the state file goes onto it.
      {"the ESP at /boot, a plain directory",
       "\"$MAKE_OS_IMAGE\" / 1; LD_PRELOAD=$SHIM \"$COMPONENT_TOOL\" generate-meta / >/dev/null; "
       "mkdir -p /t && mount \"$ROOT_A\" /t && mkdir -p /t/boot; d install --component EFI --device \"$DISK_A\" /t; "
       "findmnt -n /t/boot >/dev/null || echo 'nothing left mounted'; esp_check; mount \"$ESP_A\" /run/esp; "
       "state_summary /run/esp/malvend-state.json; umount /run/esp",
       "nothing left mounted\nESP equals the payload, temporary names: 0\n"
       "installed: EFI=grub2-2.12,shim-15.8; pending: null; static-configs: null; compact: True\n"
       "  EFI tree equals the payload\n"},
      {"the ESP at /boot, mounted there already",
       "\"$MAKE_OS_IMAGE\" / 1; LD_PRELOAD=$SHIM \"$COMPONENT_TOOL\" generate-meta / >/dev/null; "
       "mkdir -p /t && mount \"$ROOT_A\" /t && mkdir -p /t/boot && mount \"$ESP_A\" /t/boot; "
       "d install --component EFI --device \"$DISK_A\" /t; umount /t/boot 2>/dev/null || true; esp_check; "
       "mount \"$ESP_A\" /run/esp; state_summary /run/esp/malvend-state.json; umount /run/esp",
       "ESP equals the payload, temporary names: 0\n"
       "installed: EFI=grub2-2.12,shim-15.8; pending: null; static-configs: null; compact: True\n"
       "  EFI tree equals the payload\n"},
  });
}

// What install says where it used to mislead: the Part's words stay, with
// the device, the root and the candidates around them.
TEST_F(CommandsOnLoopDisks, InstallMessages) {
  const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  run_cases({
      {"--device naming a partition: that it has no ESP",
       kTarget + "d install --component EFI --device \"$BOOT_B\" /t 2>&1 || echo \"exit $?\"",
       "[WARN  malvend] Skipping device BOOT_B for EFI: ESP partition not found on BOOT_B\n"
       "error: boot data installation failed: installing component EFI to device (auto): no device given has an ESP "
       "(ESP partition not found on BOOT_B), so it must be mounted below \"/t\": "
       "No device specified and no mounted ESP found\nexit 1\n"},
      {"two devices without an ESP: both named",
       kTarget + "d install --component EFI --device \"$BOOT_B\" --device \"$ROOT_B\" /t 2>&1 | grep error",
       "error: boot data installation failed: installing component EFI to device (auto): no device given has an ESP "
       "(ESP partition not found on BOOT_B; ESP partition not found on ROOT_B), so it must be mounted below \"/t\": "
       "No device specified and no mounted ESP found\n"},
      {"a target without boot: the root and the candidates",
       kTarget + "umount /t/boot && rmdir /t/boot; d install --component EFI --device \"$DISK_A\" /t 2>&1 || "
                 "echo \"exit $?\"",
       "error: boot data installation failed: installing component EFI to device DISK_A: No mount point found for "
       "the ESP below \"/t\": \"/t/boot/efi\" does not exist, \"/t/efi\" does not exist, \"/t/boot\" does not "
       "exist; create \"/t/boot/efi\" for it\nexit 1\n"},
      {"not root: said before anything runs",
       kTarget + "FAKE_TOOL_LOG=/run/log " + nobody +
           "\"$MALVEND\" install --device \"$DISK_A\" /t 2>&1 || "
           "echo \"exit $?\"; " +
           nobody + "\"$MALVENCTL\" backend install /t 2>&1 || echo \"exit $?\"",
       "error: This command requires root privileges\nexit 1\nerror: This command requires root privileges\nexit 1\n"},
      {"--update-firmware, not booted through EFI: said at the default level",
       kTarget + "d install --component EFI --device \"$DISK_A\" --update-firmware /t 2>&1",
       "[WARN  malvend::efi] Not booted via EFI, skipping firmware update\n"},
      {"--update-firmware, no EFI variables (empty efivars stand-in): said at the default level",
       kTarget + "mount -t tmpfs efi /sys/firmware && mkdir -p /sys/firmware/efi/efivars; "
                 "d install --component EFI --device \"$DISK_A\" --update-firmware /t 2>&1",
       "[WARN  malvend::efi] Skipped EFI variables update: efivars not writable or empty\n"},
  });
}

// The static configuration's optional pieces: what the install needs
// only in some layouts is not asked for in the others.
TEST_F(CommandsOnLoopDisks, StaticConfigsNeedOnlyWhatTheLayoutUses) {
  const std::string install =
      "d install --component EFI --device \"$DISK_A\" --with-static-configs /t 2>&1 | "
      "grep -v '^Added' || echo \"exit $?\"; ";
  run_cases({
      {"no EFI copy in the image, the ESP mounted at efi: no boot/efi/EFI, the line, and success",
       kTarget + "rm /usr/lib/malvend/grub2-static/grub-static-efi.cfg; rmdir /t/boot/efi; mkdir /t/efi; " + install +
           "state_summary /t/boot/malvend-state.json | head -1",
       "Installed: grub.cfg\nCould not find /boot/efi/EFI when installing \"vendorA/grub.cfg\"\n"
       "installed: EFI=grub2-2.12,shim-15.8; pending: null; static-configs: set; compact: True\n"},
      {"no grub2-editenv, grubenv already there: kept, and success",
       kTarget + "rm /usr/bin/grub2-editenv; mkdir -p /t/boot/grub2 && echo env >/t/boot/grub2/grubenv; " + install +
           "cat /t/boot/grub2/grubenv; state_summary /t/boot/malvend-state.json | head -1",
       "Installed: grub.cfg\nInstalled: \"vendorA/grub.cfg\"\nenv\n"
       "installed: EFI=grub2-2.12,shim-15.8; pending: null; static-configs: set; compact: True\n"},
      {"no grub2-editenv, GRUB's installer runs first and creates grubenv: success",
       kTarget + "rm /usr/bin/grub2-editenv; d generate-update-metadata >/dev/null; "
                 "d install --device \"$DISK_A\" --with-static-configs /t 2>&1 | grep -v '^Added' || "
                 "echo \"exit $?\"; ls /t/boot/grub2 | grep -x grubenv; "
                 "state_summary /t/boot/malvend-state.json | head -1",
       "Installed: grub.cfg\nInstalled: \"vendorA/grub.cfg\"\ngrubenv\n"
       "installed: BIOS=grub2-pc-2.06-1.x86_64,EFI=grub2-2.12,shim-15.8; pending: null; static-configs: set; "
       "compact: True\n"},
  });
}

// An install that fails on something it could know before writing
// anything writes nothing: both ESPs (each holding another system's file),
// the BIOS-boot partition and the target's /boot are as they were, and no
// state file is left.
TEST_F(CommandsOnLoopDisks, FailedInstallWritesNothing) {
  const auto script = [](const std::string& prepare, const std::string& args) {
    return kTarget +
           "for esp in \"$ESP_A\" \"$ESP_B\"; do mkdir -p /run/esp && mount \"$esp\" /run/esp && "
           "mkdir -p /run/esp/EFI/other && echo other >/run/esp/EFI/other/boot.efi && umount /run/esp; done; " +
           prepare + "before=$(disks_snapshot); d install " + args +
           " 2>&1 || echo \"exit $?\"; "
           "after=$(disks_snapshot); if [ \"$before\" = \"$after\" ]; then echo 'nothing written'; else "
           "diff <(echo \"$before\") <(echo \"$after\") | grep '^[<>]' | head -3 || true; fi; "
           "if [ -e /t/boot/malvend-state.json ]; then echo 'a state file'; else echo 'no state file'; fi";
  };
  const std::string no_shim = "rm /usr/lib/efi/shim/15.8/EFI/vendorA/shimx64.efi; ";
  const std::string written_nothing = "exit 1\nnothing written\nno state file\n";
  run_cases({
      {"no shimx64.efi in the payload", script(no_shim, "--component EFI --device \"$DISK_A\" /t"),
       "error: boot data installation failed: installing component EFI to device DISK_A: Failed to find shimx64.efi "
       "in the image\n" +
           written_nothing},
      {"no shimx64.efi, both components: GRUB is not installed either",
       script(no_shim + "d generate-update-metadata >/dev/null; ", "--device \"$DISK_A\" /t"),
       "error: boot data installation failed: installing component EFI to device DISK_A: Failed to find shimx64.efi "
       "in the image\n" +
           written_nothing},
      {"a symbolic link in the payload",
       script("ln -s grubx64.efi /usr/lib/efi/grub2/2.12/EFI/vendorA/link.efi; ",
              "--component EFI --device \"$DISK_A\" /t"),
       "error: boot data installation failed: installing component EFI to device DISK_A: "
       "Unsupported symbolic link link.efi\n" +
           written_nothing},
      {"the second disk's ESP is not FAT",
       script("MALVEN_FAT_DEVICES=${MALVEN_FAT_DEVICES%%,*}; ",
              "--component EFI --device \"$DISK_A\" --device \"$DISK_B\" /t"),
       "error: boot data installation failed: installing component EFI to device DISK_B: "
       "EFI mount is not a msdos filesystem, but is 61267\n" +
           written_nothing},
      {"EFI before BIOS, whose metadata does not parse",
       script("echo '{' >/usr/lib/malvend/updates/BIOS.json; ",
              "--component EFI --component BIOS --device \"$DISK_A\" /t"),
       "error: boot data installation failed: Loading update for component BIOS: failed to parse "
       "\"usr/lib/malvend/updates/BIOS.json\": parse error at line 2, column 1: syntax error while parsing "
       "object key - unexpected end of input; expected string literal\n" +
           written_nothing},
      {"no product name for the firmware entry (efivars stand-in)",
       script("mount -t tmpfs efi /sys/firmware && mkdir -p /sys/firmware/efi/efivars && "
              "printf '\\7\\0\\0\\0' >/sys/firmware/efi/efivars/Boot0000-8be4df61-93ca-11d2-aa0d-00e098032b8c; "
              "echo 'release 5' >/etc/system-release; ",
              "--component EFI --device \"$DISK_A\" --update-firmware /t"),
       "error: boot data installation failed: installing component EFI to device DISK_A: Updating EFI firmware "
       "variables: The product name is empty: no boot entry can be named\n" +
           written_nothing},
      {"the static configuration asked for, its pieces missing from the image",
       script("rm -r /usr/lib/malvend/grub2-static; ", "--component EFI --device \"$DISK_A\" --with-static-configs /t"),
       "error: boot data installation failed: Installing static GRUB configs: No such file or directory (os error "
       "2)\n" +
           written_nothing},
      {"the static configuration asked for, the image without its EFI copy (the ESP mounted at boot/efi)",
       script("rm /usr/lib/malvend/grub2-static/grub-static-efi.cfg; ",
              "--component EFI --device \"$DISK_A\" --with-static-configs /t"),
       "error: boot data installation failed: Installing static GRUB configs: Copying static EFI: "
       "No such file or directory (os error 2)\n" +
           written_nothing},
      {"the static configuration asked for, no grubenv and no grub2-editenv to create it",
       script("rm /usr/bin/grub2-editenv; ", "--component EFI --device \"$DISK_A\" --with-static-configs /t"),
       "error: boot data installation failed: Installing static GRUB configs: Create grubenv: "
       "Create file boot/grub2/grubenv: Failed to find \"/usr/bin/grub2-editenv\"\n" +
           written_nothing},
      // The ESP never hides a separate /boot: mounted over it, it would
      // receive the state file and leave /boot empty.
      {"the ESP and /boot on two partitions, no boot/efi: the candidates and what to create",
       script("rmdir /t/boot/efi; ", "--component EFI --device \"$DISK_A\" /t"),
       "error: boot data installation failed: installing component EFI to device DISK_A: No mount point found for "
       "the ESP below \"/t\": \"/t/boot/efi\" does not exist, \"/t/efi\" does not exist, \"/t/boot\" is the mount "
       "point of the boot file system, which the ESP must not hide; create \"/t/boot/efi\" for it\n" +
           written_nothing},
      {"a read-only target boot", script("mount -o remount,ro /t/boot; ", "--component EFI --device \"$DISK_A\" /t"),
       "error: boot data installation failed: \"/t/boot\" is not writable: Read-only file system (os error 30)\n" +
           written_nothing},
      {"a read-only target boot, BIOS and EFI",
       script("d generate-update-metadata >/dev/null; mount -o remount,ro /t/boot; ", "--device \"$DISK_A\" /t"),
       "error: boot data installation failed: installing component BIOS to device DISK_A: installing GRUB on DISK_A: "
       "\"/t/boot\" is not writable: Read-only file system (os error 30)\n" +
           written_nothing},
      {"the static configuration asked for, a read-only boot/grub2",
       script("mkdir -p /t/boot/grub2 && mount --bind /t/boot/grub2 /t/boot/grub2 && "
              "mount -o remount,bind,ro /t/boot/grub2; ",
              "--component EFI --device \"$DISK_A\" --with-static-configs /t"),
       "error: boot data installation failed: Installing static GRUB configs: \"/boot/grub2\" is not writable: "
       "Read-only file system (os error 30)\n" +
           written_nothing},
      {"the firmware entry asked for, no efibootmgr (efivars stand-in)",
       script("mount -t tmpfs efi /sys/firmware && mkdir -p /sys/firmware/efi/efivars && "
              "printf '\\7\\0\\0\\0' >/sys/firmware/efi/efivars/Boot0000-8be4df61-93ca-11d2-aa0d-00e098032b8c; "
              "export PATH=/usr/sbin:/usr/bin:/sbin:/bin; chmod -x /usr/bin/efibootmgr; "
              "trap 'chmod +x /usr/bin/efibootmgr' EXIT; ",
              "--component EFI --device \"$DISK_A\" --update-firmware /t"),
       "error: boot data installation failed: installing component EFI to device DISK_A: Updating EFI firmware "
       "variables: Failed to find \"efibootmgr\" in PATH\n" +
           written_nothing},
      {"two version directories of one payload",
       script(
           "mv /usr/lib/efi/shim/15.8 /usr/lib/efi/shim/15.9 && cp -a /usr/lib/efi/shim/15.9 /usr/lib/efi/shim/15.10; ",
           "--component EFI --device \"$DISK_A\" /t"),
       "error: boot data installation failed: installing component EFI to device DISK_A: Found more than one "
       "version of the EFI payload shim: usr/lib/efi/shim/15.10 and usr/lib/efi/shim/15.9\n" +
           written_nothing},
      {"a payload nested deeper than the copy can name (15 000 directories)",
       script("python3 -c 'import os; os.chdir(\"/usr/lib/efi/grub2/2.12/EFI/vendorA\")\n"
              "for i in range(15000): os.mkdir(\"d\"); os.chdir(\"d\")\nopen(\"f\", \"w\").write(\"x\")'; ",
              "--component EFI --device \"$DISK_A\" /t"),
       "error: boot data installation failed: installing component EFI to device DISK_A: The payload is nested "
       "too deep to be copied: \"usr/lib/efi/grub2/2.12/EFI/vendorA/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d...\" "
       "is a path of 30036 bytes, more than 4095\n" +
           written_nothing},
      {"a target root without a boot directory for the state file",
       script("mkdir -p /t/x/efi; ", "--component EFI --device \"$DISK_A\" /t/x"),
       "error: boot data installation failed: failed to update state: No such file or directory (os error 2)\n" +
           written_nothing},
  });
}

// The image's payloads on a file system (disk B's root partition) where
// the directory usr/lib/efi/broken, listed between grub2 and shim, cannot
// be read (its inode's checksum is wrong, so opening it fails with "Bad
// message"). The payload listing passes over it and finds shim after it;
// it holds no payload, so the install copies and records grub2 and shim.
TEST_F(CommandsOnLoopDisks, PayloadWalksPassOverADamagedDirectory) {
  const std::string damaged =
      "mkfs.ext4 -q -F -O ^dir_index \"$ROOT_B\"; mkdir -p /run/payloads && mount \"$ROOT_B\" /run/payloads && "
      "cp -a /usr/lib/efi/grub2 /run/payloads/ && mkdir /run/payloads/broken && "
      "cp -a /usr/lib/efi/shim /run/payloads/ && umount /run/payloads; "
      "debugfs -w -R 'sif /broken checksum 0x1234' \"$ROOT_B\" 2>/dev/null; "
      "rm -rf /usr/lib/efi/* && mount -o errors=continue \"$ROOT_B\" /usr/lib/efi; "
      "[ -d /usr/lib/efi/broken ] || echo 'broken cannot be read'; ";
  run_cases({
      {"generate-update-metadata: the payload after it",
       "\"$MAKE_OS_IMAGE\" / 1; " + damaged +
           "d generate-update-metadata 2>&1 || echo \"exit $?\"; umount /usr/lib/efi",
       "broken cannot be read\nGenerated update layout for BIOS: grub2-pc-2.06-1.x86_64\n"
       "Generating metadata from usr/lib/efi\nGenerated update layout for EFI: grub2-2.12,shim-15.8\n"},
      {"install: the payloads around it",
       kTarget + damaged +
           "d install --component EFI --device \"$DISK_A\" /t 2>&1 || echo \"exit $?\"; "
           "state_summary /t/boot/malvend-state.json; esp_check; umount /usr/lib/efi",
       "broken cannot be read\n"
       "installed: EFI=grub2-2.12,shim-15.8; pending: null; static-configs: null; compact: True\n"
       "  EFI tree equals the payload\nESP equals the payload, temporary names: 0\n"},
  });
}

// Files of the image below usr/lib/efi but outside every
// <name>/<version>/EFI directory are not payload: neither copied nor
// recorded, by install or update, so validate finds the ESP as recorded.
TEST_F(CommandsOnLoopDisks, FilesBesideThePayloadsAreNotPayload) {
  const std::string strays =
      "echo top >/usr/lib/efi/TOPFILE; mkdir -p /usr/lib/efi/shim/1/efi && echo r >/usr/lib/efi/shim/1/README && "
      "echo x >/usr/lib/efi/shim/1/efi/x.efi; ";
  run_cases({
      {"install: the recorded tree is the ESP's; validate is clean",
       "running_system; " + strays +
           "d install --component EFI --device \"$DISK_A\" /; "
           "state_summary; esp_check; ctl validate 2>&1 || echo \"exit $?\"",
       "installed: EFI=grub2-2.12,shim-15.8; pending: null; static-configs: null; compact: True\n"
       "  EFI tree equals the payload\nESP equals the payload, temporary names: 0\nValidated: EFI\n"},
      {"a later update writes nothing stray",
       "installed_system; new_payload 2 2.13 1700000100; " + strays +
           "ctl update 2>&1 || echo \"exit $?\"; esp_check; state_summary; "
           "ctl validate 2>&1 || echo \"exit $?\"",
       "Previous EFI: grub2-2.12,shim-15.8\nUpdated EFI: grub2-2.13,shim-15.8\n"
       "ESP equals the payload, temporary names: 0\n"
       "installed: EFI=grub2-2.13,shim-15.8; pending: {}; static-configs: null; compact: True\n"
       "  EFI tree equals the payload\nValidated: EFI\n"},
  });
}

// Two version directories of one payload name (shim 15.9 beside 15.10)
// leave open which copy is installed: every verb refuses them, naming
// both, before anything is written (the install's case is in
// FailedInstallWritesNothing).
TEST_F(CommandsOnLoopDisks, TwoVersionsOfOnePayloadAreRefused) {
  const std::string two =
      "mv /usr/lib/efi/shim/15.8 /usr/lib/efi/shim/15.9 && cp -a /usr/lib/efi/shim/15.9 /usr/lib/efi/shim/15.10 && "
      "echo 15.10 >>/usr/lib/efi/shim/15.10/EFI/vendorA/shimx64.efi; ";
  const std::string refusal =
      "Found more than one version of the EFI payload shim: usr/lib/efi/shim/15.10 and usr/lib/efi/shim/15.9\n";
  // The metadata an earlier generation wrote for both.
  const std::string metadata =
      "printf '%s' '{\"timestamp\":\"2023-11-14T22:15:00Z\",\"version\":\"grub2-2.12,shim-15.10,shim-15.9\","
      "\"versions\":[{\"name\":\"grub2\",\"rpm_evr\":\"2.12\"},{\"name\":\"shim\",\"rpm_evr\":\"15.10\"},"
      "{\"name\":\"shim\",\"rpm_evr\":\"15.9\"}]}' >/usr/lib/malvend/updates/EFI.json; ";
  const std::string esp_unchanged =
      "if [ \"$esp\" = \"$(sha256sum <\"$ESP_A\")\" ]; then echo 'ESP unchanged'; else echo 'ESP changed'; fi";
  run_cases({
      {"generate-update-metadata",
       "\"$MAKE_OS_IMAGE\" / 1; rm -rf /usr/lib/malvend/updates; " + two +
           "d generate-update-metadata 2>&1 || echo \"exit $?\"; "
           "[ -e /usr/lib/malvend/updates/EFI.json ] || echo 'no EFI.json'",
       "Generated update layout for BIOS: grub2-pc-2.06-1.x86_64\nGenerating metadata from usr/lib/efi\n"
       "error: generating metadata failed: Generating metadata from usr/lib/efi: " +
           refusal + "exit 1\nno EFI.json\n"},
      {"update",
       "installed_system; " + two + metadata + "esp=$(sha256sum <\"$ESP_A\"); ctl update 2>&1 || echo \"exit $?\"; " +
           esp_unchanged + "; ctl status 2>&1 | grep -i interrupted || echo 'no interrupted update'",
       "error: Failed to update EFI: " + refusal + "exit 1\nESP unchanged\nno interrupted update\n"},
      {"adoption",
       "foreign_system; " + two + metadata +
           "esp=$(sha256sum <\"$ESP_A\"); ctl adopt-and-update 2>&1 || "
           "echo \"exit $?\"; " +
           esp_unchanged,
       "Adopted and updated: BIOS: grub2-pc-2.06-1.x86_64\nerror: Failed adopt and update: " + refusal +
           "exit 1\nESP unchanged\n"},
  });
}

TEST_F(CommandsOnLoopDisks, StatusOverStates) {
  const std::string pending =
      "python3 -c 'import json,sys; p=\"/boot/malvend-state.json\"; s=json.load(open(p)); "
      "m=dict(s[\"installed\"][\"EFI\"][\"meta\"], version=sys.argv[1]); s[\"pending\"]={\"EFI\":m}; "
      "open(p,\"w\").write(json.dumps(s,separators=(\",\",\":\")))' ";
  run_cases({
      {"nothing installed, nothing to adopt", "running_system; ctl status; ctl status --json; echo",
       "No components installed.\nNo components are adoptable.\nBoot method: BIOS\n"
       "{\n  \"components\": {},\n  \"adoptable\": {}\n}\n"},
      {"at the latest version; the print-if-available form prints nothing",
       "installed_system; ctl status; ctl status --print-if-available; echo '(end)'",
       "Component EFI\n  Installed: grub2-2.12,shim-15.8\n  Update: At latest version\n"
       "No components are adoptable.\nBoot method: BIOS\n(end)\n"},
      {"an upgrade offered, then an older version offered, then no metadata",
       "installed_system; new_payload 2 2.13 1700000100; ctl status; ctl status --print-if-available; "
       "ctl status --json --print-if-available | python3 -c 'import json,sys; "
       "c=json.load(sys.stdin)[\"components\"][\"EFI\"]; "
       "print(c[\"updatable\"], c[\"update\"][\"version\"])'; "
       "new_payload 2 2.11 1700000100; ctl status | grep Update; rm /usr/lib/malvend/updates/EFI.json; "
       "ctl status | grep Update",
       "Component EFI\n  Installed: grub2-2.12,shim-15.8\n  Update: Available: grub2-2.13,shim-15.8\n"
       "No components are adoptable.\nBoot method: BIOS\nUpdates available: EFI\nupgradable grub2-2.13,shim-15.8\n"
       "  Update: Ignoring downgrade\n  Update: No update found\n"},
      {"an interrupted update: the warning before the Update line, the pending version in JSON",
       "installed_system; " + pending +
           "grub2-2.13,shim-15.8; ctl status | head -3; "
           "ctl status --json | grep -A2 '\"interrupted\"' | head -3",
       "Component EFI\n  Installed: grub2-2.12,shim-15.8\n"
       "  WARNING: Previous update to grub2-2.13,shim-15.8 was interrupted\n"
       "      \"interrupted\": {\n        \"timestamp\": \"2023-11-14T22:13:20Z\",\n"
       "        \"version\": \"grub2-2.13,shim-15.8\",\n"},
      {"an installation record: Detected, and the record's line",
       "running_system; mkdir -p /sysroot && mount -t tmpfs sysroot /sysroot && "
       "echo '{\"version\":\"os-41\"}' >/sysroot/.tamrok-aleph-version.json; ctl status 2>&1 || echo \"exit $?\"",
       "No components installed.\nDetected: EFI: os-41\nTamrok aleph version: os-41\nBoot method: BIOS\n"},
      {"an installation record with both components' metadata: both Detected",
       "running_system; d generate-update-metadata >/dev/null; mkdir -p /sysroot && mount -t tmpfs sysroot /sysroot && "
       "echo '{\"version\":\"os-41\"}' >/sysroot/.tamrok-aleph-version.json; ctl status | grep Detected; "
       "ctl status --print-if-available",
       "Detected: BIOS: os-41\nDetected: EFI: os-41\nUpdates available: BIOS EFI\n"},
      // A version the state file would refuse is refused where the record is
      // read: adoption stops before anything is written; status still
      // shows what it can, with the refusal as a warning.
      {"an installation record whose version holds a NUL",
       "foreign_system; printf '%s' '{\"version\":\"os-41\\u0000evil\"}' >/sysroot/.tamrok-aleph-version.json; "
       "ctl adopt-and-update 2>&1 || echo \"exit $?\"; ctl update 2>&1 || echo \"exit $?\"; "
       "ls /boot/malvend-state.json 2>/dev/null || echo 'no state file'; "
       "ctl status 2>&1; echo \"exit $?\"; ctl status --json 2>/dev/null | grep -A1 adoptable",
       "error: Querying adoptable state: Reading /sysroot/.tamrok-aleph-version.json: invalid version "
       "\"os-41\\0evil\", expected a text without NUL at line 1 column 28\nexit 1\n"
       "error: Querying adoptable state: Reading /sysroot/.tamrok-aleph-version.json: invalid version "
       "\"os-41\\0evil\", expected a text without NUL at line 1 column 28\nexit 1\n"
       "no state file\n"
       "warning: Querying adoptable state: Reading /sysroot/.tamrok-aleph-version.json: invalid version "
       "\"os-41\\0evil\", expected a text without NUL at line 1 column 28\n"
       "No components installed.\nNo components are adoptable.\nBoot method: BIOS\nexit 0\n"
       "  \"adoptable\": {}\n}\n"},
      {"a component the program does not know", "running_system; echo '{\"installed\":{\"GRUB3\":{\"meta\":"
       "{\"timestamp\":\"2023-11-14T22:13:20Z\",\"version\":\"1\",\"versions\":null},\"filetree\":null,"
       "\"adopted-from\":null}},\"pending\":null,\"static-configs\":null}' >/boot/malvend-state.json; "
       "ctl status 2>&1 || echo \"exit $?\"",
       "error: Unknown component installed: GRUB3\nexit 1\n"},
      // Names and versions from outside are shown as they are, backslashes
      // included, with their control characters escaped (C1 ones in JSON
      // too).
      {"backslashes and control characters in versions",
       "installed_system; python3 -c " +
           std::string(
               R"py('import json; p="/boot/malvend-state.json"; )py"
               R"py(s=json.load(open(p)); m=s["installed"]["EFI"]["meta"]; m["version"]="grub2\\2.12\x1b[2J"; )py"
               R"py(s["pending"]={"EFI":dict(m, version="C:\\new\u009b\r")}; open(p,"w").write(json.dumps(s))'; )py"
               R"py(mkdir -p /sysroot && mount -t tmpfs sysroot /sysroot && )py"
               R"py(printf '{"version":"os\\\\41\\u0007"}' >/sysroot/.tamrok-aleph-version.json; )py"
               R"py(ctl status | grep -v Update; ctl status --json | grep -e u001b -e '"C:')py"),
       "Component EFI\n  Installed: grub2\\2.12\\u{1b}[2J\n"
       "  WARNING: Previous update to C:\\new\\u{9b}\\r was interrupted\n"
       "No components are adoptable.\nTamrok aleph version: os\\41\\u{7}\nBoot method: BIOS\n"
       "        \"version\": \"grub2\\\\2.12\\u001b[2J\",\n"
       "        \"version\": \"C:\\\\new\\u009b\\r\",\n"},
      {"a component name with a backslash and an escape",
       "running_system; printf '%s' '{\"installed\":{\"GRUB\\\\3\\u001b\":{\"meta\":"
       "{\"timestamp\":\"2023-11-14T22:13:20Z\",\"version\":\"1\",\"versions\":null},\"filetree\":null,"
       "\"adopted-from\":null}},\"pending\":null,\"static-configs\":null}' >/boot/malvend-state.json; "
       "ctl status 2>&1 || echo \"exit $?\"",
       "error: Unknown component installed: GRUB\\3\\u{1b}\nexit 1\n"},
      {"booted through EFI (efivars stand-in)",
       "installed_system; mount -t tmpfs efi /sys/firmware && mkdir -p /sys/firmware/efi/efivars; "
       "ctl status | tail -1; umount /sys/firmware",
       "Boot method: EFI\n"},
  });
}

TEST_F(CommandsOnLoopDisks, Update) {
  run_cases({
      {"nothing installed, nothing adoptable", "running_system; ctl update", "No components installed.\n"},
      {"an upgrade: the ESP equals the new payload, nothing pending; then nothing to do and validate passes",
       "installed_system; new_payload 2 2.13 1700000100; ctl update; esp_check; state_summary; ctl update; "
       "ctl validate",
       "Previous EFI: grub2-2.12,shim-15.8\nUpdated EFI: grub2-2.13,shim-15.8\n"
       "ESP equals the payload, temporary names: 0\n"
       "installed: EFI=grub2-2.13,shim-15.8; pending: {}; static-configs: null; compact: True\n"
       "  EFI tree equals the payload\n"
       "No update available for any component.\nValidated: EFI\n"},
      {"the point update fires before anything is opened or written",
       "installed_system; new_payload 2 2.13 1700000100; sum=$(sha256sum </boot/malvend-state.json); "
       "FAILPOINTS=update=return ctl update 2>&1 || echo \"exit $?\"; "
       "[ \"$sum\" = \"$(sha256sum </boot/malvend-state.json)\" ] && echo 'state unchanged'; "
       "FAILPOINTS='update=off;update::exchange=off' ctl update | tail -1",
       "error: synthetic failpoint\nexit 1\nstate unchanged\nUpdated EFI: grub2-2.13,shim-15.8\n"},
      {"a failed update keeps its pending entry; status warns; the next update continues it",
       "installed_system; new_payload 2 2.13 1700000100; "
       "FAILPOINTS=update::exchange=return ctl update 2>&1 || echo \"exit $?\"; state_summary | sed -n 1p; "
       "ctl status | head -3; ctl update 2>&1; state_summary; esp_check",
       "error: Failed to update EFI: applying filesystem changes: synthetic failpoint\nexit 1\n"
       "installed: EFI=grub2-2.12,shim-15.8; pending: EFI=grub2-2.13,shim-15.8; static-configs: null; "
       "compact: True\n"
       "Component EFI\n  Installed: grub2-2.12,shim-15.8\n"
       "  WARNING: Previous update to grub2-2.13,shim-15.8 was interrupted\n"
       "warning: Continued from previous interrupted update: grub2-2.13,shim-15.8\n"
       "Previous EFI: grub2-2.12,shim-15.8\nUpdated EFI: grub2-2.13,shim-15.8\n"
       "installed: EFI=grub2-2.13,shim-15.8; pending: {}; static-configs: null; compact: True\n"
       "  EFI tree equals the payload\n"
       "ESP equals the payload, temporary names: 0\n"},
      {"a read-only /boot is remounted read-write",
       "installed_system; new_payload 2 2.13 1700000100; mount -o remount,ro /boot; ctl update | tail -1; "
       "findmnt -n -o OPTIONS /boot | cut -d, -f1",
       "Updated EFI: grub2-2.13,shim-15.8\nrw\n"},
      {"no /boot/grub2: refused before the lock, nothing written",
       "installed_system; new_payload 2 2.13 1700000100; rmdir /boot/grub2; sum=$(sha256sum "
       "</boot/malvend-state.json); "
       "ctl update 2>&1 || echo \"exit $?\"; [ \"$sum\" = \"$(sha256sum </boot/malvend-state.json)\" ] && "
       "echo 'state unchanged'; ls /run/malvend-lock 2>/dev/null || echo 'no lock file'",
       "error: Opening /boot/grub2: No such file or directory (os error 2)\nexit 1\nstate unchanged\nno lock file\n"},
      {"/boot inside the root file system of /sysroot: /sysroot's disk is used",
       "installed_system; new_payload 2 2.13 1700000100; cp -a /boot /run/boot-copy; umount /boot; "
       "cp -a /run/boot-copy/. /boot/; mkdir -p /sysroot && mount \"$ROOT_A\" /sysroot; ctl update | tail -1; "
       "esp_check",
       "Updated EFI: grub2-2.13,shim-15.8\nESP equals the payload, temporary names: 0\n"},
      {"neither /boot nor /sysroot is a mounted file system",
       "installed_system; cp -a /boot /run/boot-copy; umount /boot; cp -a /run/boot-copy/. /boot/; "
       "ctl update 2>&1 || echo \"exit $?\"",
       "error: Finding block device from boot or sysroot: Failed to find block device from /boot or /sysroot\n"
       "exit 1\n"},
  });
}

TEST_F(CommandsOnLoopDisks, Validate) {
  run_cases({
      {"nothing installed", "running_system; ctl validate", "No components installed.\n"},
      {"a changed and a removed file: the texts on standard error, then the failure",
       "installed_system; mount \"$ESP_A\" /run/esp 2>/dev/null || { mkdir -p /run/esp; mount \"$ESP_A\" /run/esp; }; "
       "echo changed >/run/esp/EFI/vendorA/grubx64.efi; rm /run/esp/EFI/vendorA/mmx64.efi; umount /run/esp; "
       "ctl validate 2>&1 || echo \"exit $?\"",
       "Changed: grub2/2.12/EFI/vendorA/grubx64.efi\nRemoved: vendorA/mmx64.efi\nerror: Caught validation errors\nexit "
       "1\n"},
  });
}

// An ostree repository at /sysroot/ostree/repo (the real tool) and a
// generated GRUB configuration that grub.cfg links to.
const std::string kOstreeSystem =
    "running_system; mkdir -p /sysroot && mount -t tmpfs sysroot /sysroot && mkdir -p /sysroot/ostree && "
    "ostree init --repo=/sysroot/ostree/repo --mode=bare; mkdir -p /boot/loader; ";

TEST_F(CommandsOnLoopDisks, MigrateStaticGrubConfig) {
  const std::string generated =
      "printf 'set timeout=5\\r\\n### BEGIN /etc/grub.d/15_ostree ###\\nmenuentry a {\\n}\\n"
      "### END /etc/grub.d/15_ostree ###\\nbetween\\r\\n### BEGIN /etc/grub.d/15_ostree ###\\r\\nmenuentry b\\n"
      "### END /etc/grub.d/15_ostree ###\\n ### END /etc/grub.d/15_ostree ###\\n"
      "### END /etc/grub.d/15_ostree ###\\nkept\\n### BEGIN /etc/grub.d/15_ostree ###\\ndropped\\n"
      "### END /etc/grub.d/15_ostree ###x\\nlast without line feed' >/boot/loader/grub.cfg; "
      "chmod 0640 /boot/loader/grub.cfg; ln -s ../loader/grub.cfg /boot/grub2/grub.cfg; ";
  const std::string after =
      "stat -c '%F %a' /boot/grub2/grub.cfg; sed -n l /boot/grub2/grub.cfg; "
      "cmp /boot/loader/grub.cfg /boot/grub2/grub.cfg.backup && stat -c 'backup %a' /boot/grub2/grub.cfg.backup; "
      "ls -A /boot/grub2; ostree config --repo=/sysroot/ostree/repo get sysroot.bootloader; ";
  run_cases({
      {"already none: one line, nothing touched",
       kOstreeSystem + "ostree config --repo=/sysroot/ostree/repo set sysroot.bootloader none; " + generated +
           "ctl migrate-static-grub-config; ls -A /boot/grub2",
       "Already using a static GRUB config\ngrub.cfg\n"},
      {"the generated blocks removed, byte for byte",
       kOstreeSystem + "ostree config --repo=/sysroot/ostree/repo set sysroot.bootloader grub2; " + generated +
           "ctl migrate-static-grub-config; " + after,
       "ostree repo 'sysroot.bootloader' config option is currently set to: 'grub2'\n"
       "Marking bootloader as BLS capable...\n"
       "Migrating to a static GRUB config...\n"
       "Creating a backup of the current GRUB config '/boot/grub2/../loader/grub.cfg' in "
       "'/boot/grub2/grub.cfg.backup'...\n"
       "Stripping ostree generated entries from GRUB config...\n"
       "GRUB config symlink successfully replaced with the current config\n"
       "Setting 'sysroot.bootloader' to 'none' in ostree repo config...\n"
       "Static GRUB config migration completed successfully\n"
       "regular file 600\n"
       "set timeout=5$\nbetween$\n ### END /etc/grub.d/15_ostree ###$\nkept$\n"
       "backup 640\n"
       ".grub2-blscfg-supported\ngrub.cfg\ngrub.cfg.backup\nnone\n"},
      {"a regular grub.cfg: nothing to migrate, the option still set",
       kOstreeSystem + "echo static >/boot/grub2/grub.cfg; ctl migrate-static-grub-config; cat /boot/grub2/grub.cfg; "
                       "ls -A /boot/grub2; ostree config --repo=/sysroot/ostree/repo get sysroot.bootloader",
       "ostree repo 'sysroot.bootloader' config option is not set yet\n"
       "Marking bootloader as BLS capable...\n"
       "'/boot/grub2/grub.cfg' is not a symlink, nothing to migrate\n"
       "Setting 'sysroot.bootloader' to 'none' in ostree repo config...\n"
       "Static GRUB config migration completed successfully\n"
       "static\n.grub2-blscfg-supported\ngrub.cfg\nnone\n"},
      {"no ostree repository: refused before anything is written",
       "running_system; mkdir -p /boot/loader; " + generated +
           "before=$(disks_snapshot /boot); ctl migrate-static-grub-config 2>&1 || echo \"exit $?\"; "
           "[ \"$before\" = \"$(disks_snapshot /boot)\" ] && echo 'nothing written'; ls -A /boot/grub2",
       "error: Migrating to a static GRUB config: No usable ostree repository at \"/sysroot/ostree/repo\": "
       "opening repo: opendir(/sysroot/ostree/repo): No such file or directory\nexit 1\nnothing written\n"
       "grub.cfg\n"},
  });
}

TEST_F(CommandsOnLoopDisks, GenerateUpdateMetadata) {
  run_cases({
      {"a sysroot other than / is refused before anything is created",
       "\"$MAKE_OS_IMAGE\" / 1; rm -rf /usr/lib/malvend; d generate-update-metadata /sysroot 2>&1 || echo \"exit $?\"; "
       "ls /usr/lib/malvend 2>/dev/null || echo 'nothing created'",
       "error: Using a non-default sysroot is not supported: /sysroot\nexit 1\nnothing created\n"},
      {"the image's components in name order",
       "\"$MAKE_OS_IMAGE\" / 1; rm -rf /usr/lib/malvend; d generate-update-metadata 2>&1 || echo \"exit $?\"",
       "Generated update layout for BIOS: grub2-pc-2.06-1.x86_64\nGenerating metadata from usr/lib/efi\n"
       "Generated update layout for EFI: grub2-2.12,shim-15.8\n"},
      {"no payload at all: the error, and no directory left behind",
       "\"$MAKE_OS_IMAGE\" / 1; rm -rf /usr/lib/malvend /usr/lib/efi; mv /usr/sbin/grub2-install /run/grub2-install; "
       "d generate-update-metadata 2>&1 || echo \"exit $?\"; mv /run/grub2-install /usr/sbin/grub2-install; "
       "ls -A /usr/lib/malvend 2>/dev/null || echo 'nothing left'",
       "Failed to find \"/usr/sbin/grub2-install\"\n"
       "Generating update layout for BIOS was not possible, skipping.\n"
       "error: generating metadata failed: /usr/lib/ostree-boot and /usr/lib/efi not found\nexit 1\nnothing left\n"},
      // A failed run leaves nothing of its own: the BIOS metadata written
      // before the EFI component failed goes, or gets its old content back.
      {"BIOS metadata written, then the EFI component fails: nothing left",
       "\"$MAKE_OS_IMAGE\" / 1; rm -rf /usr/lib/malvend /usr/lib/efi; d generate-update-metadata 2>&1 || "
       "echo \"exit $?\"; ls -A /usr/lib/malvend 2>/dev/null || echo 'nothing left'",
       "Generated update layout for BIOS: grub2-pc-2.06-1.x86_64\n"
       "error: generating metadata failed: /usr/lib/ostree-boot and /usr/lib/efi not found\nexit 1\nnothing left\n"},
      {"BIOS metadata there before, written again, then the EFI component fails: the old file back",
       "\"$MAKE_OS_IMAGE\" / 1; rm -rf /usr/lib/efi /usr/lib/malvend/updates/*; "
       "echo -n old >/usr/lib/malvend/updates/BIOS.json; chmod 0640 /usr/lib/malvend/updates/BIOS.json; "
       "echo kept >/usr/lib/malvend/updates/notes; d generate-update-metadata >/dev/null 2>&1 || echo \"exit $?\"; "
       "ls -A /usr/lib/malvend/updates; stat -c '%a' /usr/lib/malvend/updates/BIOS.json; "
       "cat /usr/lib/malvend/updates/BIOS.json; echo",
       "exit 1\nBIOS.json\nnotes\n640\nold\n"},
      {"no payload, an updates directory that was there: kept with what it held",
       "\"$MAKE_OS_IMAGE\" / 1; rm -rf /usr/lib/efi /usr/lib/malvend/updates/*; echo kept "
       ">/usr/lib/malvend/updates/notes; "
       "mv /usr/sbin/grub2-install /run/grub2-install; d generate-update-metadata >/dev/null 2>&1 || echo \"exit $?\"; "
       "mv /run/grub2-install /usr/sbin/grub2-install; ls -A /usr/lib/malvend/updates",
       "exit 1\nnotes\n"},
      {"a full disk names the file it could not write",
       "\"$MAKE_OS_IMAGE\" / 1; rm -rf /usr/lib/malvend/updates; mkdir -p /usr/lib/malvend/updates; "
       "mount -t tmpfs -o size=4k small /usr/lib/malvend/updates; head -c 4096 /dev/zero "
       ">/usr/lib/malvend/updates/fill; "
       "d generate-update-metadata 2>&1 || echo \"exit $?\"; umount /usr/lib/malvend/updates",
       "error: generating metadata failed: Writing \"/usr/lib/malvend/updates/BIOS.json\": No space left on device "
       "(os error 28)\nexit 1\n"},
  });
}

// Absolute symbolic links resolve inside the root being handled: on the
// running system "/" is the whole system; below an image's root they lead
// to paths inside that image.
TEST_F(CommandsOnLoopDisks, AbsoluteLinksStayInTheirRoot) {
  run_cases({
      {"the running system: the metadata and /boot are absolute links",
       "installed_system; new_payload 2 2.13 1700000100; mv /usr/lib/malvend/updates/EFI.json /tmp/meta.json; "
       "ln -s /tmp/meta.json /usr/lib/malvend/updates/EFI.json; umount /boot; mkdir -p /realboot; "
       "mount \"$BOOT_A\" /realboot; rmdir /boot; ln -s /realboot /boot; "
       "ctl status 2>&1 || echo \"exit $?\"; rm /boot /tmp/meta.json; mkdir /boot; umount /realboot; rmdir /realboot",
       "Component EFI\n  Installed: grub2-2.12,shim-15.8\n  Update: Available: grub2-2.13,shim-15.8\n"
       "No components are adoptable.\nBoot method: BIOS\n"},
      {"an image root: its own metadata, not the running system's at the same path",
       kTarget +
           "mkdir -p /run/img && \"$MAKE_OS_IMAGE\" /run/img 1 && "
           "LD_PRELOAD=$SHIM \"$COMPONENT_TOOL\" generate-meta /run/img >/dev/null; "
           "mv /run/img/usr/lib/malvend/updates/EFI.json /run/img/usr/lib/malvend/updates/real.json; "
           "ln -s /usr/lib/malvend/updates/real.json /run/img/usr/lib/malvend/updates/EFI.json; "
           "sed 's/grub2-2.12/running-system/' /usr/lib/malvend/updates/EFI.json >/usr/lib/malvend/updates/real.json; "
           "d install --src-root /run/img --component EFI --device \"$DISK_A\" /t 2>&1 || echo \"exit $?\"; "
           "state_summary /t/boot/malvend-state.json | head -1; rm -rf /run/img",
       "installed: EFI=grub2-2.12,shim-15.8; pending: null; static-configs: null; compact: True\n"},
  });
}

// Text from outside (a payload's file name, a --device argument, what rpm
// and grub2-install write) reaches the terminal with its control
// characters escaped: no line can be forged. A tool's own lines stay
// lines.
TEST_F(CommandsOnLoopDisks, TextFromOutsideCannotForgeALine) {
  const std::string forged = "$(printf '.btmp.x\\nerror: forged\\033[2J')";
  const std::string shown = ".btmp.x\\nerror: forged\\u{1b}[2J";
  const std::string stand_in = "printf 'tool: \\033[2Jcleared\\r\\nits own second line\\n' >&2; exit 1";
  run_cases({
      {"a payload file name in an error",
       kTarget + "ln -s grubx64.efi \"/usr/lib/efi/grub2/2.12/EFI/vendorA/" + forged +
           "\"; d install --component EFI --device \"$DISK_A\" /t 2>&1 || echo \"exit $?\"",
       "error: boot data installation failed: installing component EFI to device DISK_A: "
       "File " +
           shown + " contains our temporary prefix!\nexit 1\n"},
      {"a --device argument that lsblk repeats",
       kTarget + "d install --component EFI --device \"$(printf '/dev/x\\nerror: forged')\" /t 2>&1 || "
                 "echo \"exit $?\"",
       "error: Listing device /dev/x\\nerror: forged: Subprocess failed: ExitStatus(unix_wait_status(8192))\n"
       "lsblk: /dev/x\\nerror: forged: not a block device\n\nexit 1\n"},
      {"a payload file name that rpm repeats (the older layout)",
       "\"$MAKE_OS_IMAGE\" / 1; rm -rf /usr/lib/efi /usr/lib/malvend/updates; "
       "mkdir -p \"/usr/lib/ostree-boot/efi/EFI/vendorA\" && echo x >\"/usr/lib/ostree-boot/efi/EFI/vendorA/" +
           forged + "\"; d generate-update-metadata 2>&1 | grep -v '^Generated\\|^Moving' || true",
       "error: file /boot/efi/EFI/vendorA/" + shown +
           ": No such file or directory\n"
           "error: generating metadata failed: Failed to invoke rpm -qf\n"},
      {"an rpm that writes control characters",
       "\"$MAKE_OS_IMAGE\" / 1; mkdir -p /run/bin && printf '#!/bin/sh\\n%s\\n' \"" + stand_in +
           "\" >/run/bin/rpm && chmod +x /run/bin/rpm; PATH=/run/bin:$PATH d generate-update-metadata 2>&1 || "
           "echo \"exit $?\"",
       "tool: \\u{1b}[2Jcleared\\r\nits own second line\n"
       "error: generating metadata failed: Failed to invoke rpm -qf\nexit 1\n"},
      {"a grub2-install that writes control characters",
       kTarget + "d generate-update-metadata >/dev/null; printf '#!/bin/sh\\n%s\\n' \"" + stand_in +
           "\" >/usr/sbin/grub2-install; d install --component BIOS --device \"$DISK_A\" /t 2>&1 || "
           "echo \"exit $?\"",
       "tool: \\u{1b}[2Jcleared\\r\nits own second line\n"
       "error: boot data installation failed: installing component BIOS to device DISK_A: installing GRUB on "
       "DISK_A: Failed to run \"/usr/sbin/grub2-install\" \"--target\" \"i386-pc\" \"--boot-directory\" "
       "\"/t/boot\" \"--modules\" \"mdraid1x part_gpt\" \"DISK_A\"\nexit 1\n"},
  });
}

// A second update waits for the lock while the first sleeps inside the
// locked section; it then finds the work done (the state is read again
// under the lock) and reports the race. SIGTERM does not end the first
// while it holds the lock.
TEST_F(CommandsOnLoopDisks, LockAndRace) {
  run_cases({
      {"two updates at once",
       "installed_system; new_payload 2 2.13 1700000100; "
       "(exec env LD_PRELOAD=$SHIM INVOCATION_ID=first 'FAILPOINTS=update::exchange=sleep(3000)' \"$MALVENCTL\" update "
       ">/run/first.out 2>&1) & first=$!; "
       "for i in $(seq 300); do state_summary | grep -q 'pending: EFI' && break; sleep 0.05; done; "
       "ctl update >/run/second.out 2>&1 & second=$!; "
       "for i in $(seq 300); do grep -q -- '->' /proc/locks && break; sleep 0.05; done; "
       "grep -q -- '->' /proc/locks && echo 'the second waits for the lock'; "
       "kill -TERM $first; wait $first && echo 'the first finished'; cat /run/first.out; "
       "wait $second && echo 'the second finished'; cat /run/second.out; state_summary | sed -n 1p",
       "the second waits for the lock\nthe first finished\n"
       "Previous EFI: grub2-2.12,shim-15.8\nUpdated EFI: grub2-2.13,shim-15.8\n"
       "the second finished\n"
       "warning: Expected update for EFI, raced with a different client?\n"
       "No update available for any component.\n"
       "installed: EFI=grub2-2.13,shim-15.8; pending: {}; static-configs: null; compact: True\n"},
  });
}

// The image's metadata goes away while the second update waits for the
// lock: under the lock it decides as it did before it, so a system booted
// through EFI gets the error for the missing metadata, and one booted
// through BIOS the race warning.
TEST_F(CommandsOnLoopDisks, MetadataGoneWhileWaitingForTheLock) {
  const auto script = [](const std::string& boot) {
    return "installed_system; new_payload 2 2.13 1700000100; " + boot +
           "(exec env LD_PRELOAD=$SHIM INVOCATION_ID=first 'FAILPOINTS=update::exchange=sleep(3000)' "
           "\"$MALVENCTL\" update >/run/first.out 2>&1) & first=$!; "
           "for i in $(seq 300); do state_summary | grep -q 'pending: EFI' && break; sleep 0.05; done; "
           "ctl update >/run/second.out 2>&1 & second=$!; "
           "for i in $(seq 300); do grep -q -- '->' /proc/locks && break; sleep 0.05; done; "
           "grep -q -- '->' /proc/locks && echo 'the second waits for the lock'; "
           "rm /usr/lib/malvend/updates/EFI.json; "
           "wait $first && echo 'the first finished'; "
           "rc=0; wait $second || rc=$?; echo \"the second: exit $rc\"; cat /run/second.out; state_summary | sed -n 1p";
  };
  run_cases({
      {"booted through EFI (efivars stand-in): the missing metadata is an error",
       script("mount -t tmpfs efi /sys/firmware && mkdir -p /sys/firmware/efi/efivars; "),
       "the second waits for the lock\nthe first finished\nthe second: exit 1\n"
       "error: Failed to find EFI update metadata\n"
       "installed: EFI=grub2-2.13,shim-15.8; pending: {}; static-configs: null; compact: True\n"},
      {"booted through BIOS: the race warning", script(""),
       "the second waits for the lock\nthe first finished\nthe second: exit 0\n"
       "warning: Expected update for EFI, raced with a different client?\n"
       "No update available for any component.\n"
       "installed: EFI=grub2-2.13,shim-15.8; pending: {}; static-configs: null; compact: True\n"},
  });
}

// The image's metadata changes after the first look: the decision, the
// pending entry, the installed entry and the line printed all come from
// the one copy read under the lock. An adoption waits for a lock the
// script holds while payload 2 replaces payload 1; an update holds the
// lock and waits to write its pending entry on the frozen /boot while
// payload 3 replaces payload 2.
TEST_F(CommandsOnLoopDisks, MetadataChangedAfterTheFirstLook) {
  const std::string lock_taken =
      "ino=$(stat -c %i /run/malvend-lock); "
      "for i in $(seq 300); do grep -q \":$ino \" /proc/locks && break; sleep 0.05; done; ";
  run_cases({
      {"adoption waits for the lock",
       "foreign_system; rm /usr/lib/malvend/updates/BIOS.json; touch /run/malvend-lock; "
       "flock /run/malvend-lock -c 'touch /run/held; for i in $(seq 600); do [ -e /run/release ] && break; "
       "sleep 0.05; done' & holder=$!; "
       "for i in $(seq 300); do [ -e /run/held ] && break; sleep 0.05; done; "
       "ctl adopt-and-update >/run/out 2>&1 & client=$!; "
       "for i in $(seq 300); do grep -q -- '->' /proc/locks && break; sleep 0.05; done; "
       "new_payload 2 2.13 1700000100; touch /run/release; wait $holder; rc=0; wait $client || rc=$?; echo \"exit "
       "$rc\"; "
       "cat /run/out; state_summary | sed -n 1p",
       "exit 0\nAdopted and updated: EFI: grub2-2.13,shim-15.8\n"
       "installed: EFI=grub2-2.13,shim-15.8; pending: null; static-configs: null; compact: True\n"},
      {"an update waits under the lock to write its pending entry",
       "installed_system; new_payload 2 2.13 1700000100; touch /run/malvend-lock; fsfreeze -f /boot; "
       "ctl update >/run/out 2>&1 & client=$!; " +
           lock_taken +
           "sleep 0.5; new_payload 3 2.14 1700000200; fsfreeze -u /boot; rc=0; wait $client || rc=$?; echo \"exit "
           "$rc\"; "
           "cat /run/out; state_summary | sed -n 1p",
       "exit 0\nPrevious EFI: grub2-2.12,shim-15.8\nUpdated EFI: grub2-2.13,shim-15.8\n"
       "installed: EFI=grub2-2.13,shim-15.8; pending: {}; static-configs: null; compact: True\n"},
  });
}

TEST_F(CommandsOnLoopDisks, KilledUpdatesFinishLater) {
  run_cases(
      {{"updates killed at random moments", ". " + std::string(MALVEN_TESTS_SOURCE_DIR) + "/update_kill_scenario.sh",
        "update_kill: every ESP file old or new, the state old, pending or new; the next update finished\n"}});
}

TEST_F(CommandsOnLoopDisks, AdoptAndUpdate) {
  run_cases({
      {"nothing adoptable", "running_system; ctl adopt-and-update", "No components are adoptable.\n"},
      {"a BIOS from grub2-install and a foreign ESP adopted; validate passes",
       "foreign_system; ctl status | grep -v Tamrok; FAKE_TOOL_LOG=/run/log ctl adopt-and-update; "
       "sed 's/\\[\\/dev\\/loop[0-9]*\\]/[DISK]/' /run/log; esp_check; state_summary | sed -n 1p; ctl validate; "
       "ctl status | head -4",
       "No components installed.\nDetected: BIOS: os-41\nDetected: EFI: os-41\nBoot method: BIOS\n"
       "Adopted and updated: BIOS: grub2-pc-2.06-1.x86_64\nAdopted and updated: EFI: grub2-2.12,shim-15.8\n"
       "grub2-install [--target] [i386-pc] [--boot-directory] [/boot] [--modules] [mdraid1x part_gpt] [DISK]\n"
       "ESP equals the payload, temporary names: 0\n"
       "installed: BIOS=grub2-pc-2.06-1.x86_64,EFI=grub2-2.12,shim-15.8; pending: null; static-configs: null; "
       "compact: True\n"
       "Skipped: BIOS\nValidated: EFI\n"
       "Component BIOS\n  Installed: grub2-pc-2.06-1.x86_64\n  Update: At latest version\nComponent EFI\n"},
      {"a plain update adopts what the probe is sure of", "foreign_system; ctl update",
       "Adopted and updated: BIOS: grub2-pc-2.06-1.x86_64\nAdopted and updated: EFI: grub2-2.12,shim-15.8\n"},
      {"under systemd-boot the EFI component declines silently; the other is adopted",
       "foreign_system; mount -t tmpfs efi /sys/firmware && mkdir -p /sys/firmware/efi/efivars && "
       "printf '\\007\\000\\000\\000s\\000y\\000s\\000t\\000e\\000m\\000d\\000-\\000b\\000o\\000o\\000t\\000 "
       "\\0002\\0005\\0005\\000\\000\\000' "
       ">/sys/firmware/efi/efivars/LoaderInfo-4a67b082-0a4c-41cf-b6c7-440b29bb8c4f; "
       "ctl -v adopt-and-update 2>&1 | grep -v '^\\[INFO  malvend\\] System\\|DEBUG'; state_summary | sed -n 1p",
       "Adopted and updated: BIOS: grub2-pc-2.06-1.x86_64\n"
       "[INFO  malvend] Component 'EFI' skipped adoption\n"
       "installed: BIOS=grub2-pc-2.06-1.x86_64; pending: null; static-configs: null; compact: True\n"},
      {"with the static configuration: one line before the first adoption, the ostree option none",
       "foreign_system; mkdir -p /sysroot/ostree && ostree init --repo=/sysroot/ostree/repo --mode=bare; "
       "mkdir -p /boot/loader && echo generated >/boot/loader/grub.cfg && ln -s ../loader/grub.cfg "
       "/boot/grub2/grub.cfg; "
       "ctl adopt-and-update --with-static-config; "
       "ostree config --repo=/sysroot/ostree/repo get sysroot.bootloader; state_summary | sed -n 1p; "
       "head -1 /boot/grub2/grub.cfg; stat -c '%F' /boot/grub2/grub.cfg",
       "ostree repo 'sysroot.bootloader' config option is not set yet\n"
       "Creating a backup of the current GRUB config '/boot/grub2/../loader/grub.cfg' in "
       "'/boot/grub2/grub.cfg.backup'...\n"
       "Added 10_menu.cfg\nAdded 30_entries.cfg\nInstalled: grub.cfg\nInstalled: bootuuid.cfg\n"
       "Removing /boot/grub2/../loader/grub.cfg\n"
       "Static GRUB configuration has been adopted successfully.\n"
       "Adopted and updated: BIOS: grub2-pc-2.06-1.x86_64\n"
       "ostree repo 'sysroot.bootloader' config option is currently set to: 'none'\n"
       "Adopted and updated: EFI: grub2-2.12,shim-15.8\n"
       "none\n"
       "installed: BIOS=grub2-pc-2.06-1.x86_64,EFI=grub2-2.12,shim-15.8; pending: null; static-configs: set; "
       "compact: True\n"
       "# Generated by malvend / do not edit\nregular file\n"},
      {"a separate /boot with no /boot/efi: the ESP is not mounted over it",
       "foreign_system; rmdir /boot/efi; ctl adopt-and-update 2>&1 || echo \"exit $?\"; "
       "findmnt -n -o SOURCE /boot; ls /boot/malvend-state.json",
       "Adopted and updated: BIOS: grub2-pc-2.06-1.x86_64\n"
       "error: Failed adopt and update: No mount point found for the ESP below \"/\": \"/boot/efi\" does not exist, "
       "\"/efi\" does not exist, \"/boot\" is the mount point of the boot file system, which the ESP must not hide; "
       "create \"/boot/efi\" for it\nexit 1\nBOOT_A\n/boot/malvend-state.json\n"},
      // The static configuration ends by setting the ostree repository's
      // option: without a repository nothing is adopted or written.
      {"with the static configuration, no ostree repository: refused before anything is written",
       "foreign_system; mkdir -p /boot/loader && echo generated >/boot/loader/grub.cfg && "
       "ln -s ../loader/grub.cfg /boot/grub2/grub.cfg; chmod 0644 /boot/grub2/grubenv; "
       "before=$(disks_snapshot /boot); ctl adopt-and-update --with-static-config 2>&1 || echo \"exit $?\"; "
       "[ \"$before\" = \"$(disks_snapshot /boot)\" ] && echo 'nothing written'; "
       "ls /boot/malvend-state.json 2>/dev/null || echo 'no state file'",
       "error: No usable ostree repository at \"/sysroot/ostree/repo\": opening repo: "
       "opendir(/sysroot/ostree/repo): No such file or directory\nexit 1\nnothing written\nno state file\n"},
      {"an adoption another client recorded while this one waited is refused",
       "foreign_system; "
       "(exec env LD_PRELOAD=$SHIM INVOCATION_ID=first 'FAILPOINTS=update::exchange=sleep(3000)' \"$MALVENCTL\" "
       "adopt-and-update >/run/first.out 2>&1) & first=$!; "
       "for i in $(seq 300); do grep -q -- '->' /proc/locks 2>/dev/null || "
       "{ [ -s /boot/malvend-state.json ] && break; }; sleep 0.05; done; "
       "ctl adopt-and-update >/run/second.out 2>&1 & second=$!; "
       "wait $first && echo 'the first finished'; cat /run/first.out; "
       "wait $second || echo \"the second failed: $?\"; cat /run/second.out",
       "the first finished\n"
       "Adopted and updated: BIOS: grub2-pc-2.06-1.x86_64\nAdopted and updated: EFI: grub2-2.12,shim-15.8\n"
       "the second failed: 1\n"
       "error: Component EFI is already installed\n"},
  });
}

}  // namespace
