// The Component operations of the EFI component.
#include "components/efi.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <iostream>

#include <fmt/format.h>

#include "components/grub_configs.hpp"
#include "components/update_metadata.hpp"
#include "inspect/ostree_bootloader.hpp"
#include "state/apply_diff.hpp"
#include "state/freeze_thaw.hpp"
#include "support/logger.hpp"
#include "support/os/command.hpp"
#include "support/os/dir_ext.hpp"
#include "support/os/regular_file.hpp"
#include "support/quoting.hpp"
#include "support/utf8.hpp"

namespace malven {

namespace {

constexpr std::string_view kLogTarget = "malvend::efi";

std::string join(const std::string& a, std::string_view b) {
  if (a.empty() || a.back() == '/') return a + std::string(b);
  return a + "/" + std::string(b);
}

bool booted_through_efi() {
  struct stat st {};
  if (::stat("/sys/firmware/efi", &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw Error::last_os();
}

void require_fat(const Dir& dir) {
  struct statfs sfs {};
  if (::fstatfs(dir.fd(), &sfs) != 0) throw Error::last_os();
  if (sfs.f_type != efi::kFatMagic) {
    throw Error(fmt::format("EFI mount is not a msdos filesystem, but is {}", static_cast<long>(sfs.f_type)));
  }
}

// The ESP's EFI directory, checked to be on FAT.
Dir open_esp_efi(const std::string& mount) {
  Dir dir = with_context("opening EFI dir", [&] { return Dir::open_ambient_dir(join(mount, "EFI")); });
  require_fat(dir);
  return dir;
}

struct Payload {
  Dir dir;
  FileTree tree;
};

// The payload to update to, as efi::find_payload decides it: the base
// directory that the tree's sources name files in, and the tree.
Payload update_payload(const RootContext& context) {
  const efi::EfiPayload payload = efi::find_payload(context.path);
  Dir dir = with_context_fn([&] { return fmt::format("opening update dir {}", payload.base); },
                            [&] { return context.sysroot.open_dir(payload.base); });
  FileTree tree = with_context("reading update dir", [&] { return efi::read_payload(context.sysroot, payload).tree; });
  return {std::move(dir), std::move(tree)};
}

std::vector<blockdev::Device> require_esps(const blockdev::Device& device) {
  auto esps = device.find_colocated_esps();
  if (!esps) throw Error("Failed to find all esp devices");
  return *esps;
}

// The payload tree without the files that are missing on the ESP: those
// were not installed by the adoption and must not be recorded as if they
// were.
void drop_missing(FileTree& tree, const Dir& esp_efi) {
  for (auto it = tree.children.begin(); it != tree.children.end();) {
    const std::optional<Metadata> m = symlink_metadata_optional(esp_efi, it->first);
    if (!m || !m->is_file()) {
      it = tree.children.erase(it);
    } else {
      ++it;
    }
  }
}

// What an install takes from the image, all read before anything is
// written: the metadata, the payload directories to copy (in order, a
// later one overwriting files of an earlier one), the tree they make on
// the ESP, and the firmware boot entry to replace.
struct InstallSource {
  Dir src;
  ContentMetadata meta;
  std::vector<std::string> copies;
  FileTree tree;
  std::optional<std::string> vendor;
  // The longest path below a payload directory: the copy names it below
  // the ESP's EFI directory too.
  std::string deepest;
  std::optional<efi::FirmwareUpdate> firmware;
};

InstallSource read_install_source(const Efi& efi, const std::string& src_root,
                                  const std::optional<blockdev::Device>& device, bool update_firmware) {
  Dir src = with_context_fn([&] { return fmt::format("opening source directory {}", src_root); },
                            [&] { return Dir::open_root(src_root); });
  std::optional<ContentMetadata> meta = component::get_component_update(src, efi);
  if (!meta) throw Error("No update metadata for component EFI found");
  efi::EfiPayload payload = efi::find_payload(src_root);
  efi::PayloadTree read = efi::read_payload(src, payload);
  // The vendor directory names the loader of the firmware entry and, for
  // the command layer, the place of the static EFI configuration.
  std::optional<std::string> vendor = efi::find_vendor(src_root, payload);
  std::optional<efi::FirmwareUpdate> firmware;
  if (device && update_firmware && vendor) firmware = efi.plan_firmware_update(*device, *vendor);
  return InstallSource{std::move(src),       std::move(*meta),   std::move(payload.dirs), std::move(read.tree),
                       std::move(vendor),    std::move(read.deepest), std::move(firmware)};
}

// The ESP an install writes to: the given disk's, mounted below dest_root,
// or without a disk the one mounted there already; on FAT and named by a
// UTF-8 path.
struct InstallTarget {
  std::string mount;
  Dir dir;
};

InstallTarget open_install_target(const Efi& efi, const std::string& dest_root,
                                  const std::optional<blockdev::Device>& device) {
  std::string mount;
  if (device) {
    const blockdev::Device& esp =
        with_context_fn([&] { return fmt::format("Failed to find ESP device on {}", device->path()); },
                        [&]() -> const blockdev::Device& { return device->find_partition_of_esp(); });
    mount = efi.mount_esp_in_place(dest_root, esp.path());
  } else {
    const std::optional<std::string> found = efi.get_mounted_esp(dest_root);
    if (!found) throw Error("No device specified and no mounted ESP found");
    mount = *found;
  }
  Dir dir = with_context_fn([&] { return fmt::format("opening dest dir {}", mount); },
                            [&] { return Dir::open_ambient_dir(mount); });
  require_fat(dir);
  if (!utf8::is_valid(mount)) throw Error(fmt::format("Include invalid UTF-8 characters in dest {}", mount));
  return InstallTarget{std::move(mount), std::move(dir)};
}

// An EFI install found out in full: the image's side read, the ESP found
// and on FAT. Running it finds the ESP again (still mounted, unless the
// preparation of another disk's install took its place) and writes.
class PreparedEfiInstall final : public PreparedInstall {
 public:
  PreparedEfiInstall(const Efi& efi, std::string dest_root, std::optional<blockdev::Device> device,
                     InstallSource source, std::string mount)
      : efi_(efi),
        dest_root_(std::move(dest_root)),
        device_(std::move(device)),
        source_(std::move(source)),
        mount_(std::move(mount)) {}

  std::optional<std::string> esp_mount() const override { return mount_; }
  std::optional<std::string> efi_vendor() const override { return source_.vendor; }

  InstalledContent run() override {
    const InstallTarget target = open_install_target(efi_, dest_root_, device_);
    // Nothing has been written so far; from here on the ESP changes.
    const std::vector<std::string> options = {"-rp", "--reflink=auto"};
    for (const std::string& payload : source_.copies) {
      filetree::copy_dir_with_args(source_.src, payload, target.mount, options);
    }
    if (source_.firmware) efi_.apply_firmware_update(*source_.firmware, target.dir);
    return InstalledContent{std::move(source_.meta), std::move(source_.tree), std::nullopt};
  }

 private:
  const Efi& efi_;
  std::string dest_root_;
  std::optional<blockdev::Device> device_;
  InstallSource source_;
  std::string mount_;
};

}  // namespace

std::optional<ContentMetadata> Efi::query_update(const Dir& sysroot) const {
  return component::get_component_update(sysroot, *this);
}

void Efi::query_requires_update(const Dir&) const {
  if (booted_through_efi()) throw Error("Failed to find EFI update metadata");
}

std::optional<std::string> Efi::get_efi_vendor(const std::string& sysroot) const {
  return efi::find_vendor(sysroot, efi::find_payload(sysroot));
}

std::optional<Adoptable> Efi::query_adopt(const std::optional<std::vector<blockdev::Device>>& devices) const {
  if (!devices) {
    log_trace(kLogTarget, "No ESP detected");
    return std::nullopt;
  }
  if (auto v = efi::read_efi_var_utf16_string(efi::kLoaderInfoVar); v && v->starts_with("systemd")) {
    log_trace(kLogTarget, "Skipping adoption for {}", quote(*v));
    return std::nullopt;
  }
  if (auto v = efi::read_efi_var_utf16_string(efi::kStubInfoVar)) {
    log_trace(kLogTarget, "Skipping adoption for {}", quote(*v));
    return std::nullopt;
  }
  return component::query_adopt_state();
}

std::optional<InstalledContent> Efi::adopt_update(const RootContext& context, const ContentMetadata& update,
                                                  bool with_static_config) const {
  const auto esps = context.device.find_colocated_esps();
  const std::optional<Adoptable> candidate = query_adopt(esps);
  if (!candidate) return std::nullopt;
  Payload payload = update_payload(context);
  FileTree recorded = payload.tree;
  for (const blockdev::Device& esp : *esps) {
    const std::string mount = ensure_mounted_esp(context.path, esp.path());
    {
      // Closed before the unmount, which a descriptor on it would keep busy.
      const Dir esp_efi = open_esp_efi(mount);
      const FileTreeDiff diff = payload.tree.relative_diff_to(esp_efi);
      log_trace(kLogTarget, "applying adoption diff: {}", diff.display());
      with_context("applying filesystem changes", [&] { filetree::apply_diff(payload.dir, esp_efi, diff); });
      drop_missing(recorded, esp_efi);
      if (with_static_config) {
        if (auto v = ostreeutil::get_ostree_bootloader()) {
          std::cout << fmt::format("ostree repo 'sysroot.bootloader' config option is currently set to: '{}'",
                                   escape_for_terminal(*v))
                    << std::endl;
        } else {
          std::cout << "ostree repo 'sysroot.bootloader' config option is not set yet" << std::endl;
          migrate_static_grub_config(context.path, esp_efi);
        }
      }
      freezethaw::fsfreeze_thaw_cycle(reopen_as_ownedfd(esp_efi));
    }
    with_context("unmount after adopt", [&] { unmount(); });
  }
  return InstalledContent{update, std::move(recorded), candidate->version};
}

void Efi::check_update_payload(const RootContext& context) const { (void)efi::find_payload(context.path); }

InstalledContent Efi::run_update(const RootContext& context, const InstalledContent& current,
                                 const ContentMetadata& update) const {
  if (!current.filetree) throw Error("No filetree for installed EFI found!");
  Payload payload = update_payload(context);
  const FileTreeDiff diff = current.filetree->diff(payload.tree);
  for (const blockdev::Device& esp : require_esps(context.device)) {
    const std::string mount = ensure_mounted_esp(context.path, esp.path());
    {
      // Closed before the unmount, which a descriptor on it would keep busy.
      const Dir esp_efi = open_esp_efi(mount);
      log_trace(kLogTarget, "applying diff: {}", diff.display());
      with_context("applying filesystem changes", [&] { filetree::apply_diff(payload.dir, esp_efi, diff); });
      freezethaw::fsfreeze_thaw_cycle(reopen_as_ownedfd(esp_efi));
    }
    with_context("unmount after update", [&] { unmount(); });
  }
  return InstalledContent{update, std::move(payload.tree), std::nullopt};
}

InstalledContent Efi::install(const std::string& src_root, const std::string& dest_root,
                              const std::optional<blockdev::Device>& device, bool update_firmware) const {
  return prepare_install(src_root, dest_root, device, update_firmware)->run();
}

std::unique_ptr<PreparedInstall> Efi::prepare_install(const std::string& src_root, const std::string& dest_root,
                                                      const std::optional<blockdev::Device>& device,
                                                      bool update_firmware) const {
  InstallSource source = read_install_source(*this, src_root, device, update_firmware);
  log_debug(kLogTarget, "Found metadata {}", source.meta.version);
  std::string mount;
  {
    // Closed before anything else runs: a descriptor on the ESP would keep
    // it busy when another disk's ESP takes its place.
    const InstallTarget target = open_install_target(*this, dest_root, device);
    require_writable(target.dir, target.mount);
    mount = target.mount;
  }
  // The copy's other side: each entry lands below mount/EFI.
  efi::check_copy_path(join(mount, "EFI/" + source.deepest));
  // What writing runs: cp for the payload.
  command::require_program("cp");
  return std::make_unique<PreparedEfiInstall>(*this, dest_root, device, std::move(source), std::move(mount));
}

ValidationOutcome Efi::validate(const InstalledContent& current, const blockdev::Device& device) const {
  const auto esps = device.find_colocated_esps();
  const bool booted = booted_through_efi();
  if (!booted && !esps) return ValidationOutcome::skip();
  if (!current.filetree) throw Error("No filetree for installed EFI found!");
  std::vector<std::string> errors;
  for (const blockdev::Device& esp : esps.value_or(std::vector<blockdev::Device>{})) {
    const std::string mount = ensure_mounted_esp("/", esp.path());
    {
      const Dir esp_efi = with_context_fn([&] { return fmt::format("opening EFI dir {}", mount); },
                                          [&] { return Dir::open_ambient_dir(join(mount, "EFI")); });
      const FileTreeDiff diff = current.filetree->relative_diff_to(esp_efi);
      for (const std::string& path : diff.changes) errors.push_back("Changed: " + path);
      for (const std::string& path : diff.removals) errors.push_back("Removed: " + path);
    }
    with_context("unmount after validate", [&] { unmount(); });
  }
  if (errors.empty()) return ValidationOutcome::valid();
  return ValidationOutcome::errors_of(std::move(errors));
}

void Efi::migrate_static_grub_config(const std::string& sysroot_path, const Dir& esp_efi) const {
  const Dir sysroot = with_context_fn([&] { return fmt::format("Opening {}", sysroot_path); },
                                      [&] { return Dir::open_root(sysroot_path); });
  const std::optional<std::string> vendor = get_efi_vendor(sysroot_path);
  if (!vendor) throw Error("Failed to find efi vendor");
  const Dir v = with_context_fn([&] { return fmt::format("Opening EFI/{}", *vendor); },
                                [&] { return esp_efi.open_dir(*vendor); });
  // Everything the static configuration needs is found before the backup
  // is written.
  const grubconfigs::PreparedConfig config = grubconfigs::prepare_install(sysroot, std::nullopt, vendor, true);
  if (!symlink_metadata_optional(v, "grub.cfg.backup")) {
    std::cout << "Creating a backup of the current GRUB config on EFI" << std::endl;
    with_context("Failed to backup GRUB config", [&] {
      atomic_write_with_perms(v, "grub.cfg.backup", read_regular_file(v, "grub.cfg", file_rules::kGrubConfig), 0644);
    });
  }
  config.write();
  freezethaw::fsfreeze_thaw_cycle(reopen_as_ownedfd(v));
}

}  // namespace malven
