// The Component operations of the BIOS component.
#include "components/bios.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include <fmt/format.h>

#include "components/grub_configs.hpp"
#include "components/update_metadata.hpp"
#include "inspect/ostree_bootloader.hpp"
#include "inspect/rpm_query.hpp"
#include "state/freeze_thaw.hpp"
#include "support/logger.hpp"
#include "support/os/command.hpp"
#include "support/os/dir_ext.hpp"
#include "support/os/read_to_end.hpp"
#include "support/os/regular_file.hpp"
#include "support/os/write_all.hpp"
#include "support/quoting.hpp"
#include "support/utf8.hpp"

namespace malven {

namespace {

constexpr std::string_view kLogTarget = "malvend::bios";

// Joins like a path: "/" and "boot" give "/boot", "/r" and "boot" "/r/boot".
std::string join(const std::string& a, std::string_view b) {
  // An empty base gives the name alone, so join("", "boot") is the relative "boot".
  if (a.empty() || a.back() == '/') return a + std::string(b);
  return a + "/" + std::string(b);
}

void print_line(std::string_view text) { std::cout << text << std::endl; }

// Whether the path exists; failures other than absence are errors.
bool try_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR is absence as well: a parent that is a plain file cannot hold the path. Other
  // failures, such as a denied search permission, are thrown rather than reported as a missing
  // file.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw Error::last_os();
}

// Unlike try_exists, this reads every failure as false, so callers report an unreadable path in
// the same words as a missing one. A dangling link gives false too.
bool can_stat(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// What grub2-install needs of the running system.
void check_grub_install_tools() {
  if (!try_exists(std::string(bios::kGrubModulesDir))) throw Error("Failed to find grub2-modules");
  const std::string installer = "/" + std::string(bios::kGrubInstall);
  if (!can_stat(installer)) throw Error(fmt::format("Failed to find {}", quote(installer)));
}

// An install onto one disk found out in full: the image's metadata read,
// the tools found. Running it runs grub2-install.
class PreparedBiosInstall final : public PreparedInstall {
 public:
  // The component is held by reference and must outlive this object; root, disk and metadata are
  // owned, so what the preparation found stays unchanged until run().
  PreparedBiosInstall(const Bios& bios, std::string dest_root, blockdev::Device disk, ContentMetadata meta)
      : bios_(bios), dest_root_(std::move(dest_root)), disk_(std::move(disk)), meta_(std::move(meta)) {}

  InstalledContent run() override {
    with_context_fn([&] { return fmt::format("installing GRUB on {}", disk_.path()); },
                    [&] { bios_.run_grub_install(dest_root_, disk_); });
    // The metadata is moved out, which is why run() cannot be repeated on the same object.
    return InstalledContent{std::move(meta_), std::nullopt, std::nullopt};
  }

 private:
  const Bios& bios_;
  std::string dest_root_;
  blockdev::Device disk_;
  ContentMetadata meta_;
};

// Disks are done one after another and the first failure leaves the loop: disks already done keep
// the new GRUB, later ones are not touched, and the caller gets no result to record.
void install_on_roots(const Bios& bios, const RootContext& context) {
  for (const blockdev::Device& root : context.device.find_all_roots()) {
    bios.run_grub_install(context.path, root);
    log_debug(kLogTarget, "Installed grub modules on {}", root.path());
  }
}

}  // namespace

void Bios::run_grub_install(const std::string& dest_root, const blockdev::Device& disk) const {
  // Checked here even after prepare_install has done so, since run_update and adopt_update arrive
  // without a preparation.
  check_grub_install_tools();
  Command cmd("/" + std::string(bios::kGrubInstall));
  // A dest_root of "/" gives the boot directory "/boot", "/mnt" gives "/mnt/boot". The two module
  // names form one argument, separated by a blank; they are preloaded so that GRUB can read GPT
  // disks and Linux RAID members before it loads further modules from the boot directory.
  cmd.args({"--target", "i386-pc", "--boot-directory", join(dest_root, "boot"), "--modules", "mdraid1x part_gpt",
            disk.path()});
  // Files instead of pipes: the child can write any amount without someone reading along, so
  // waiting for it cannot stall. It gets clones, and our own descriptors stay open for reading
  // after it has ended.
  OwnedFd out = command::anonymous_tempfile();
  OwnedFd err = command::anonymous_tempfile();
  cmd.set_stdout(Stdio::from_fd(out.try_clone())).set_stderr(Stdio::from_fd(err.try_clone()));
  std::cout << std::flush;
  const int status = cmd.status();
  if (status == 0) return;
  command::pass_on_stderr(err.get(), cmd);
  throw Error(fmt::format("Failed to run {}", quote_command(cmd.program(), cmd.get_args())));
}

std::optional<ContentMetadata> Bios::query_update(const Dir& sysroot) const {
  return component::get_component_update(sysroot, *this);
}

void Bios::query_requires_update(const Dir& sysroot) const {
  // On a machine booted through EFI, BIOS metadata may well be missing.
  try {
    // The lookup matters only for whether it fails: if the path is there, the function returns
    // quietly, and any error, not just absence, counts as a machine not booted through EFI.
    sysroot.metadata("sys/firmware/efi");
  } catch (const Error&) {
    throw Error("Failed to find BIOS update metadata");
  }
}

std::optional<std::string> Bios::get_efi_vendor(const std::string&) const { return std::nullopt; }

ValidationOutcome Bios::validate(const InstalledContent&, const blockdev::Device&) const {
  return ValidationOutcome::skip();
}

std::optional<Adoptable> Bios::query_adopt(const std::optional<std::vector<blockdev::Device>>& devices) const {
  // A BIOS-booted machine is always probed; one booted through EFI only
  // when a root disk has a BIOS-boot partition.
  if (try_exists("/sys/firmware/efi") && !devices) {
    log_debug(kLogTarget, "Skip BIOS adopt");
    return std::nullopt;
  }
  return component::query_adopt_state();
}

InstalledContent Bios::install(const std::string& src_root, const std::string& dest_root,
                               const std::optional<blockdev::Device>& device, bool update_firmware) const {
  return prepare_install(src_root, dest_root, device, update_firmware)->run();
}

std::unique_ptr<PreparedInstall> Bios::prepare_install(const std::string& src_root, const std::string& dest_root,
                                                       const std::optional<blockdev::Device>& device, bool) const {
  if (!device) throw Error("BIOS component requires a target device");
  const Dir src = with_context_fn([&] { return fmt::format("opening source directory {}", src_root); },
                                  [&] { return Dir::open_root(src_root); });
  std::optional<ContentMetadata> meta = component::get_component_update(src, *this);
  if (!meta) throw Error(fmt::format("No update metadata for component {} found", name()));
  with_context_fn([&] { return fmt::format("installing GRUB on {}", device->path()); },
                  [&] {
                    check_grub_install_tools();
                    // grub2-install writes its modules into the boot directory's grub2.
                    const std::string boot = join(dest_root, "boot");
                    const Dir boot_dir = Dir::open_ambient_dir(boot);
                    // An existing grub2 directory is the one written to; without it grub2-install
                    // has to create it, so the boot directory itself must be writable.
                    if (const std::optional<Dir> grub2 = open_dir_optional(boot_dir, "grub2")) {
                      require_writable(*grub2, join(boot, "grub2"));
                    } else {
                      require_writable(boot_dir, boot);
                    }
                  });
  return std::make_unique<PreparedBiosInstall>(*this, dest_root, *device, std::move(*meta));
}

InstalledContent Bios::run_update(const RootContext& context, const InstalledContent&,
                                  const ContentMetadata& update) const {
  install_on_roots(*this, context);
  return InstalledContent{update, std::nullopt, std::nullopt};
}

std::optional<InstalledContent> Bios::adopt_update(const RootContext& context, const ContentMetadata& update,
                                                   bool with_static_config) const {
  const auto bios_boot = context.device.find_colocated_bios_boot();
  const std::optional<Adoptable> candidate = query_adopt(bios_boot);
  // On a machine booted through EFI, an absent bios_boot ends the adoption here, before any disk
  // is touched.
  if (!candidate) return std::nullopt;
  install_on_roots(*this, context);
  if (with_static_config) {
    // An option that is set, whatever its value, is only reported; the migration runs solely when
    // there is none. It follows the installs, so a failed install leaves grub.cfg as it was.
    if (const auto v = ostreeutil::get_ostree_bootloader()) {
      print_line(fmt::format("ostree repo 'sysroot.bootloader' config option is currently set to: '{}'",
                             escape_for_terminal(*v)));
    } else {
      print_line("ostree repo 'sysroot.bootloader' config option is not set yet");
      migrate_static_grub_config(context.path, context.sysroot);
    }
  }
  return InstalledContent{update, std::nullopt, candidate->version};
}

std::optional<ContentMetadata> Bios::generate_update_metadata(const std::string& sysroot) const {
  const std::string installer = join(sysroot, bios::kGrubInstall);
  if (!can_stat(installer)) {
    print_line(fmt::format("Failed to find {}", quote(installer)));
    return std::nullopt;
  }
  Command rpm = ostreeutil::rpm_cmd(sysroot);
  // Each package owning the file prints "<nevra>,<buildtime>" and a blank, which keeps several
  // owners apart in the output.
  rpm.args({"-q", "--queryformat", "%{nevra},%{buildtime} ", "-f", installer});
  OwnedFd out = command::anonymous_tempfile();
  OwnedFd err = command::anonymous_tempfile();
  rpm.set_stdout(Stdio::from_fd(out.try_clone())).set_stderr(Stdio::from_fd(err.try_clone()));
  std::cout << std::flush;
  const int status = rpm.status();
  if (status != 0) {
    command::pass_on_stderr(err.get(), rpm);
    throw Error("Failed to invoke rpm -qf");
  }
  const ContentMetadata meta = packagesystem::rpm_parse_metadata(read_from_start(out.get()));
  component::write_update_metadata(sysroot, *this, meta);
  return meta;
}

void Bios::migrate_static_grub_config(const std::string& sysroot_path, const Dir& root) const {
  const std::string grubdir_path = join(sysroot_path, bios::kGrubDir);
  const Dir grubdir = with_context("Opening boot/grub2", [&] { return root.open_dir(bios::kGrubDir); });
  const std::string cfg = join(grubdir_path, "grub.cfg");
  struct stat st {};
  // Links are followed: a dangling link counts as missing.
  if (::stat(cfg.c_str(), &st) != 0) throw Error(fmt::format("Could not find '{}'", cfg));
  std::string current = cfg;
  if (grubdir.symlink_metadata("grub.cfg").is_symlink()) {
    const std::string target = read_link(grubdir, "grub.cfg");
    // Nothing has been backed up or written yet: stop here rather than
    // name a file by a lossy form of its path.
    if (!utf8::is_valid(target)) {
      throw Error(fmt::format("The target of '{}' is not valid UTF-8: {}", cfg, quote(target)));
    }
    // A relative link target counts from the directory of the link, so with the root "/" the
    // target "../loader/grub.cfg" becomes "/boot/grub2/../loader/grub.cfg".
    current = join(grubdir_path, target);
  } else {
    print_line(fmt::format("'{}' is not a symlink", escape_for_terminal(cfg)));
  }

  // Everything the static configuration needs is found before the backup
  // is written.
  const grubconfigs::PreparedConfig config = grubconfigs::prepare_install(root, std::nullopt, std::nullopt, true);
  const std::string backup = join(grubdir_path, "grub.cfg.backup");
  // An existing backup is kept, so a repeated run does not replace the first copy with a later
  // configuration.
  if (!can_stat(backup)) {
    print_line(fmt::format("Creating a backup of the current GRUB config '{}' in '{}'...", escape_for_terminal(current),
                           escape_for_terminal(backup)));
    with_context("Failed to backup GRUB config", [&] {
      RegularFile in = RegularFile::open_plain(current, file_rules::kGrubConfig);
      atomic_write_with_perms(grubdir, "grub.cfg.backup", in.read_all(), in.metadata().permissions());
    });
  }

  config.write();

  // Only the file behind a link is removed, and only once the static configuration is written. If
  // grub.cfg was a plain file, current still equals cfg, and unlinking it would delete the
  // configuration just put in place.
  if (current != cfg) {
    print_line(fmt::format("Removing {}", escape_for_terminal(current)));
    if (::unlink(current.c_str()) != 0) {
      // A file that is already gone is the wanted result, so ENOENT is only reported.
      if (errno != ENOENT) throw Error::last_os().context(fmt::format("Removing {}", current));
      print_line(fmt::format("{} not found for removal", escape_for_terminal(current)));
    }
  }
  // A boot loader reads the file system without replaying its journal, so the changes must reach
  // their final place on disk. This comes last in order to cover the backup, the new configuration
  // and the removal.
  freezethaw::fsfreeze_thaw_cycle(reopen_as_ownedfd(grubdir));
}

}  // namespace malven
