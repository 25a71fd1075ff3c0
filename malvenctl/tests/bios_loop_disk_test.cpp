// The BIOS component and the static GRUB configuration on real loop-device
// disks in a sandbox root: Debian's grub-install and grub-editenv behind
// the OS image's grub2-install and grub2-editenv stand-ins, the
// HDIO_GETGEO shim for the loop partitions, an rpm package owning
// grub2-install, and fake-lsblk presenting /boot as a mirror of two disks.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "fake_tools.hpp"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;

using sandbox::device_number;

// A 96 MiB GPT disk: BIOS boot (1 MiB), an ESP (ext4 stand-in, 16 MiB),
// /boot (ext4, 32 MiB) and a root file system (ext4).
const std::string kDiskLayout =
    "label: gpt\n"
    "size=1MiB, type=21686148-6449-6E6F-744E-656564454649\n"
    "size=16MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
    "size=32MiB, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"
    "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n";

class BiosOnLoopDisks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = sandbox::unavailable_reason(); !why.empty()) GTEST_FAIL() << "the sandbox is needed: " << why;
    sandbox::enter_private_mount_namespace();
    a_ = std::make_unique<sandbox::LoopDisk>(work_a_.path(), "96M", kDiskLayout, std::vector<int>{2, 3, 4});
    b_ = std::make_unique<sandbox::LoopDisk>(work_b_.path(), "96M", kDiskLayout, std::vector<int>{2, 3, 4});
    sandbox::RootOptions options;
    options.ro_binds = {MALVEN_BUILD_DIR, fake_tools::dir(), MALVEN_FIXTURES_SOURCE_DIR, MALVEN_TESTS_SOURCE_DIR,
                        MALVEN_GRUB2_STATIC_DIR};
    options.size = "1g";
    root_ = std::make_unique<sandbox::SandboxRoot>(options);
  }

  sandbox::RunResult sh(const std::string& script, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {"env",
                                     "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                     std::string("TOOL=") + COMPONENT_TEST_TOOL,
                                     std::string("FAT_SHIM=") + FAT_MAGIC_SHIM,
                                     std::string("MALVEN_HDIO_SHIM=") + HDIO_GEOMETRY_SHIM,
                                     std::string("MALVEN_GRUB2_STATIC_DIR=") + MALVEN_GRUB2_STATIC_DIR,
                                     std::string("MAKE_OS_IMAGE=") + MALVEN_FIXTURES_SOURCE_DIR + "/make-os-image",
                                     "FAKES=" + fake_tools::dir(),
                                     "DISK_A=" + a_->loop.path(),
                                     "DISK_B=" + b_->loop.path(),
                                     "MALVEN_FAT_DEVICES=" + device_number(a_->loop.partition(2))};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"sh", "-c", script});
    return root_->run_chrooted(argv);
  }

  // Output with the loop devices named DISK_A and DISK_B.
  std::string named(std::string text) const {
    for (const auto& [what, name] :
         std::vector<std::pair<std::string, std::string>>{{a_->loop.path(), "DISK_A"}, {b_->loop.path(), "DISK_B"}}) {
      text = std::regex_replace(text, std::regex(what + "(?![0-9])"), name);
    }
    return text;
  }

  sandbox::TempDir work_a_, work_b_;
  std::unique_ptr<sandbox::LoopDisk> a_, b_;
  std::unique_ptr<sandbox::SandboxRoot> root_;
};

// What bios_operations_scenario.sh prints.
const std::string kOperationsExpected = R"x(metadata from the rpm database:
  generated
  {"timestamp":"2023-11-14T22:13:20Z","version":"grub2-pc-2.06-1.x86_64","versions":[{"name":"grub2","rpm_evr":"2.06-1"}]}
  Failed to find "/img/usr/sbin/grub2-install"
  (none)
  files written: 0
grub2-install on one disk:
  log: grub2-install [--target] [i386-pc] [--boot-directory] [/boot] [--modules] [mdraid1x part_gpt] [DISK_A]
  boot/grub: grub2, modules: /boot/grub2/i386-pc/normal.mod
  boot code written into the BIOS-boot partition
no /usr/lib/grub/i386-pc:
  error: Failed to find grub2-modules
no grub2-install:
  error: Failed to find "/usr/sbin/grub2-install"
a failing grub2-install (a partition given as the disk):
  grub-install: warning: File system `ext2' doesn't support embedding.
  grub-install: warning: Embedding is not possible.  GRUB can only be installed in this setup by using blocklists.  However, blocklists are UNRELIABLE and their use is discouraged..
  grub-install: error: will not proceed with blocklists.
  error: Failed to run "/usr/sbin/grub2-install" "--target" "i386-pc" "--boot-directory" "/boot" "--modules" "mdraid1x part_gpt" "DISK_Ap2"
  log: grub2-install [--target] [i386-pc] [--boot-directory] [/boot] [--modules] [mdraid1x part_gpt] [DISK_Ap2]
install:
  {"meta":{"timestamp":"2023-11-14T22:13:20Z","version":"grub2-pc-2.06-1.x86_64","versions":[{"name":"grub2","rpm_evr":"2.06-1"}]},"filetree":null,"adopted-from":null}
  log: grub2-install [--target] [i386-pc] [--boot-directory] [/boot] [--modules] [mdraid1x part_gpt] [DISK_A]
  error: BIOS component requires a target device
  error: No update metadata for component BIOS found
query_requires_update:
  BIOS boot: error: Failed to find BIOS update metadata
  EFI boot: ok
query_adopt:
  BIOS boot, with a BIOS-boot partition: adoptable foreign-1 
  BIOS boot, without a BIOS-boot partition: adoptable foreign-1 
  EFI boot, with a BIOS-boot partition: adoptable foreign-1 
  EFI boot, without a BIOS-boot partition: [DEBUG malvend::bios] Skip BIOS adopt (none) 
validate: Skip
update over a mirror of two disks:
  [DEBUG malvend::bios] Installed grub modules on DISK_B
  [DEBUG malvend::bios] Installed grub modules on DISK_A
  {"meta":{"timestamp":"2023-11-14T22:15:00Z","version":"grub2-pc-2.06-2.x86_64","versions":[{"name":"grub2","rpm_evr":"2.06-2"}]},"filetree":null,"adopted-from":null}
  log: lsblk -J -b -O DISK_Ap3
  log: lsblk -J -b -O --inverse DISK_Ap3
  log: lsblk -J -b -O DISK_B
  log: lsblk -J -b -O DISK_A
  log: grub2-install [--target] [i386-pc] [--boot-directory] [/boot] [--modules] [mdraid1x part_gpt] [DISK_B]
  log: grub2-install [--target] [i386-pc] [--boot-directory] [/boot] [--modules] [mdraid1x part_gpt] [DISK_A]
metadata gone:
  error: No update metadata for component BIOS found
  log: lsblk -J -b -O DISK_Ap3
adoption:
  {"meta":{"timestamp":"2023-11-14T22:15:00Z","version":"grub2-pc-2.06-2.x86_64","versions":[{"name":"grub2","rpm_evr":"2.06-2"}]},"filetree":null,"adopted-from":{"timestamp":T,"version":"foreign-1","versions":null}}
  log: grub2-install [--target] [i386-pc] [--boot-directory] [/boot] [--modules] [mdraid1x part_gpt] [DISK_A]
  (nothing to adopt)
)x";

// What static_grub_scenario.sh prints.
const std::string kStaticExpected = R"x(/boot on its own file system, umask 022:
  Added 10_menu.cfg
  Added 30_entries.cfg
  Installed: grub.cfg
  Installed: bootuuid.cfg
  FIFREEZE: 0
  FITHAW: 0
  log: grub2-editenv [grubenv] [create] in /boot/grub2
  600 grub.cfg
  600 bootuuid.cfg
  600 grubenv
  directory: 700
  grubenv is grub-editenv's new block of 1024 bytes
  bootuuid.cfg holds the UUID of /boot's file system
/boot on its own file system, umask 077:
  Added 10_menu.cfg
  Added 30_entries.cfg
  Installed: grub.cfg
  Installed: bootuuid.cfg
  FIFREEZE: 0
  FITHAW: 0
  log: grub2-editenv [grubenv] [create] in /boot/grub2
  600 grub.cfg
  600 bootuuid.cfg
  600 grubenv
  directory: 700
  grubenv is grub-editenv's new block of 1024 bytes
  bootuuid.cfg holds the UUID of /boot's file system
  grub.cfg as before
  # Generated by malvend / do not edit

an existing grubenv:
  grub2-editenv runs: 0
  600 grubenv
  saved_entry=kept
no grub2-editenv:
  error: Installing static GRUB configs: Create grubenv: Create file boot/grub2/grubenv: Failed to find "/usr/bin/grub2-editenv"
  log: grub2-editenv [grubenv] [create] in /boot/grub2
/boot on the root file system:
  Added 10_menu.cfg
  Added 30_entries.cfg
  Installed: grub.cfg
  Installed: bootuuid.cfg
  FIFREEZE: 0
  FITHAW: 0
  bootuuid.cfg holds the UUID of the root file system
on tmpfs:
  Added 10_menu.cfg
  Added 30_entries.cfg
  Installed: grub.cfg
  FIFREEZE: -1 EOPNOTSUPP
vendor copies on the ESP stand-in:
  Added 10_menu.cfg
  Added 30_entries.cfg
  Installed: grub.cfg
  Installed: bootuuid.cfg
  Installed: "vendorA/grub.cfg"
  Installed: "vendorA/bootuuid.cfg"
  FIFREEZE: 0
  FITHAW: 0
  FIFREEZE: 0
  FITHAW: 0
  vendorA/grub.cfg is grub-static-efi.cfg
  vendorA/bootuuid.cfg is bootuuid.cfg
  644 grub.cfg
  600 bootuuid.cfg
  left on the ESP: 0 hidden names
  error: Installing static GRUB configs: Copying static EFI: No such file or directory (os error 2)
permissions forced:
  [DEBUG malvend::grubconfigs] File bootuuid.cfg not found
  600 grub.cfg
  600 grubenv
migration, grub.cfg a link to ../loader/grub.cfg:
  Creating a backup of the current GRUB config '/boot/grub2/../loader/grub.cfg' in '/boot/grub2/grub.cfg.backup'...
  Added 10_menu.cfg
  Added 30_entries.cfg
  Installed: grub.cfg
  Installed: bootuuid.cfg
  Removing /boot/grub2/../loader/grub.cfg
  grub.cfg: # Generated by malvend / do not edit
  grub.cfg.backup: generated
migration, grub.cfg a regular file:
  '/boot/grub2/grub.cfg' is not a symlink
  Creating a backup of the current GRUB config '/boot/grub2/grub.cfg' in '/boot/grub2/grub.cfg.backup'...
  Added 10_menu.cfg
  Added 30_entries.cfg
  Installed: grub.cfg
  Installed: bootuuid.cfg
  grub.cfg: # Generated by malvend / do not edit
  grub.cfg.backup: regular
  loader/grub.cfg still there
migration, an absolute link:
  error: "/boot/grub2/grub.cfg": a path led outside of the filesystem
  grub.cfg: link to /boot/loader/grub.cfg
  loader/grub.cfg still there
migration, a dangling link:
  error: Could not find '/boot/grub2/grub.cfg'
  grub.cfg: link to ../loader/missing.cfg
  loader/grub.cfg still there
migration, an existing backup:
  Added 10_menu.cfg
  Added 30_entries.cfg
  Installed: grub.cfg
  Installed: bootuuid.cfg
  Removing /boot/grub2/../loader/grub.cfg
  grub.cfg: # Generated by malvend / do not edit
  grub.cfg.backup: older
migration, a link to a FIFO:
  Creating a backup of the current GRUB config '/boot/grub2/../loader/fifo.cfg' in '/boot/grub2/grub.cfg.backup'...
  error: Failed to backup GRUB config: "/boot/grub2/../loader/fifo.cfg" is a FIFO, not a regular file
  grub.cfg: link to ../loader/fifo.cfg
  loader/grub.cfg still there
migration, a link whose target is not UTF-8:
  error: The target of '/boot/grub2/grub.cfg' is not valid UTF-8: "../loader/\xFF.cfg"
  grub.cfg: link to ../loader/M-^?.cfg
EFI migration:
  Creating a backup of the current GRUB config on EFI
  Added 10_menu.cfg
  Added 30_entries.cfg
  Installed: grub.cfg
  Installed: bootuuid.cfg
  Installed: "vendorA/grub.cfg"
  Installed: "vendorA/bootuuid.cfg"
  backup: vendor generated
  vendorA/grub.cfg is grub-static-efi.cfg
again:
  Added 10_menu.cfg
  Added 30_entries.cfg
  Installed: grub.cfg
  Installed: bootuuid.cfg
  Installed: "vendorA/grub.cfg"
  Installed: "vendorA/bootuuid.cfg"
  backup: vendor generated
)x";

TEST_F(BiosOnLoopDisks, InstallUpdateAdopt) {
  const sandbox::RunResult r = sh(std::string(MALVEN_TESTS_SOURCE_DIR) + "/bios_operations_scenario.sh");
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(named(r.out), kOperationsExpected) << r.err;
}

TEST_F(BiosOnLoopDisks, StaticGrubConfigAndMigrations) {
  const sandbox::RunResult r = sh(std::string(MALVEN_TESTS_SOURCE_DIR) + "/static_grub_scenario.sh");
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(named(r.out), kStaticExpected) << r.err;
}

}  // namespace
