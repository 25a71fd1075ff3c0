#include "components/grub_configs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include <fmt/format.h>

#include "inspect/filesystem.hpp"
#include "state/freeze_thaw.hpp"
#include "support/error.hpp"
#include "support/logger.hpp"
#include "support/os/command.hpp"
#include "support/os/dir_ext.hpp"
#include "support/os/regular_file.hpp"
#include "support/quoting.hpp"
#include "support/utf8.hpp"

namespace malven::grubconfigs {

namespace {

constexpr std::string_view kLogTarget = "malvend::grubconfigs";

std::string mode_text(mode_t mode) { return fmt::format("{:04o}", static_cast<unsigned>(mode)); }

// Prints one whole line for the user, flushed so that it keeps its place
// before the output of any tool started afterwards.
void print_line(std::string_view text) { std::cout << text << std::endl; }

// A file below `dir` read as UTF-8 text.
std::string read_text(const Dir& dir, std::string_view path) {
  std::string text = read_regular_file(dir, path, file_rules::kGrubConfig);
  if (!utf8::is_valid(text)) throw Error("stream did not contain valid UTF-8");
  return text;
}

dev_t device_of(const Dir& dir) {
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0) throw Error::last_os();
  return st.st_dev;
}

std::string fd_path(const Dir& dir, std::string_view name) {
  return fmt::format("/proc/self/fd/{}/{}", dir.fd(), name);
}

Dir open_source_dir(std::optional<std::reference_wrapper<const Dir>> src_root) {
  if (src_root) return src_root->get().open_dir(kStaticDir.substr(1));
  return Dir::open_ambient_dir(std::string(kStaticDir));
}

// The configs.d pieces in the order of their names' bytes; names that do
// not end in ".cfg" are skipped, a name that is not UTF-8 fails the whole
// installation whatever its ending.
std::vector<Piece> read_pieces(const Dir& source) {
  std::vector<DirEntry> entries = source.read_dir("configs.d");
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.raw_name() < b.raw_name(); });
  std::vector<Piece> pieces;
  for (const DirEntry& entry : entries) {
    const std::string& name = entry.raw_name();
    if (!utf8::is_valid(name)) throw Error(fmt::format("Invalid UTF-8: {}", quote(name)));
    if (!name.ends_with(".cfg")) {
      log_debug(kLogTarget, "Ignoring {}", name);
      continue;
    }
    pieces.push_back(Piece{name, read_text(source, "configs.d/" + name)});
  }
  return pieces;
}

// The line of bootuuid.cfg: the UUID of the file system that holds /boot.
std::string boot_uuid_line(const Dir& target_root, const Dir& boot) {
  const Dir& holder = device_of(target_root) == device_of(boot) ? target_root : boot;
  const filesystem::Filesystem fs = filesystem::inspect_filesystem(holder);
  if (!fs.uuid) throw Error("Failed to find UUID for boot");
  return fmt::format("set BOOT_UUID=\"{}\"\n", *fs.uuid);
}

// Fails as write_grubenv does when the tool that creates grubenv is
// missing.
void require_editenv() {
  struct stat st {};
  const std::string editenv(kGrubEditenv);
  if (::stat(editenv.c_str(), &st) != 0) throw Error(fmt::format("Failed to find {}", quote(editenv)));
}

// Whether boot/grub2/grubenv is there, as write_grubenv asks it.
bool has_grubenv(const Dir& boot) {
  try {
    boot.metadata("grub2/grubenv");
    return true;
  } catch (const Error&) {
    return false;
  }
}

// The contexts under which install creates grubenv and copies the EFI
// configuration, given to its preparation too so that both fail alike.
constexpr std::string_view kCreateGrubenv = "Create grubenv";
constexpr std::string_view kCreateGrubenvFile = "Create file boot/grub2/grubenv";
constexpr std::string_view kOpeningBoot = "Opening /boot";
constexpr std::string_view kOpeningEspEfi = "Opening /boot/efi/EFI";
constexpr std::string_view kCopyingStaticEfi = "Copying static EFI";
constexpr std::string_view kStaticEfiConfig = "grub-static-efi.cfg";
constexpr std::string_view kInstalling = "Installing static GRUB configs";

}  // namespace

std::string assemble(std::string_view pre, const std::vector<Piece>& pieces) {
  std::string config = std::string(kHeader) + "\n\n";
  config += pre;
  for (const Piece& piece : pieces) {
    config += fmt::format("\n### BEGIN {} ###\n", piece.name);
    config += piece.content;
    config += fmt::format("### END {} ###\n", piece.name);
  }
  return config;
}

PreparedConfig prepare_install(const Dir& target_root, std::optional<std::reference_wrapper<const Dir>> src_root,
                               const std::optional<std::string>& vendor, bool write_uuid,
                               const InstallOutlook& outlook) {
  return with_context(kInstalling, [&] {
    PreparedConfig prepared(target_root);
    const Dir boot = with_context(kOpeningBoot, [&] { return target_root.open_dir("boot"); });
    log_debug(kLogTarget, "root_dev={} boot_dev={}", static_cast<std::uint64_t>(device_of(target_root)),
              static_cast<std::uint64_t>(device_of(boot)));
    // grub.cfg, grubenv and bootuuid.cfg go into boot/grub2, which is
    // created in boot when missing.
    if (const std::optional<Dir> grubdir = open_dir_optional(boot, "grub2")) {
      require_writable(*grubdir, "/boot/grub2");
    } else {
      require_writable(boot, "/boot");
    }
    const Dir source = open_source_dir(src_root);
    const std::string pre = read_text(source, "grub-static-pre.cfg");
    const std::vector<Piece> pieces = read_pieces(source);
    for (const Piece& piece : pieces) prepared.added_.push_back(piece.name);
    prepared.config_ = assemble(pre, pieces);
    // grubenv is created unless it is there; GRUB's installer, when it
    // runs first, may create it, so only without it is the tool known to
    // be needed.
    if (!outlook.grub_installer_runs && !has_grubenv(boot)) {
      with_context(kCreateGrubenv, [&] { with_context(kCreateGrubenvFile, require_editenv); });
    }
    if (write_uuid) prepared.boot_uuid_line_ = boot_uuid_line(target_root, boot);
    if (!vendor) return prepared;
    prepared.vendor_ = vendor;
    const std::optional<Dir> efi =
        with_context(kOpeningEspEfi, [&] { return open_dir_optional(target_root, "boot/efi/EFI"); });
    // The copy goes where boot/efi/EFI is when the EFI copies are written:
    // there now, or made by the payload of an ESP mounted at boot/efi.
    const bool efi_expected = efi.has_value() || outlook.esp_efi_appears;
    try {
      RegularFile file = RegularFile::open(source, kStaticEfiConfig, file_rules::kGrubConfig);
      std::string content = file.read_all();
      prepared.efi_copy_ = PreparedConfig::EfiCopy{std::move(content), file.metadata().permissions()};
    } catch (Error& e) {
      if (efi_expected) {
        e.context(std::string(kCopyingStaticEfi));
        throw;
      }
      prepared.efi_copy_error_ = std::current_exception();
    }
    if (efi && !outlook.esp_efi_appears) {
      // The vendor directory is not created: it must be there, and take
      // the copies.
      with_context(kCopyingStaticEfi, [&] { require_writable(efi->open_dir(*vendor), "/boot/efi/EFI/" + *vendor); });
    }
    return prepared;
  });
}

void PreparedConfig::write() const {
  with_context(kInstalling, [&] {
    const Dir boot = with_context(kOpeningBoot, [&] { return target_root_->open_dir("boot"); });
    if (!open_dir_optional(boot, "grub2")) boot.create_dir_all("grub2", 0700);
    for (const std::string& name : added_) print_line(fmt::format("Added {}", escape_for_terminal(name)));
    const Dir grubdir = boot.open_dir("grub2");
    with_context("Copying grub-static.cfg", [&] { atomic_write_with_perms(grubdir, "grub.cfg", config_, kFileMode); });
    print_line("Installed: grub.cfg");

    with_context(kCreateGrubenv, [&] { write_grubenv(grubdir); });
    ensure_file_permissions(grubdir, "grubenv");

    if (boot_uuid_line_) {
      with_context("Writing bootuuid.cfg",
                   [&] { atomic_write_with_perms(grubdir, "bootuuid.cfg", *boot_uuid_line_, kFileMode); });
      print_line("Installed: bootuuid.cfg");
    }
    freezethaw::fsfreeze_thaw_cycle(reopen_as_ownedfd(grubdir));
  });
  write_efi_copies();
}

void PreparedConfig::write_efi_copies() const {
  with_context(kInstalling, [&] {
    if (!vendor_) return;
    log_debug(kLogTarget, "vendordir={}", quote(*vendor_));
    const std::string cfg_path = *vendor_ + "/grub.cfg";
    const std::optional<Dir> efi =
        with_context(kOpeningEspEfi, [&] { return open_dir_optional(*target_root_, "boot/efi/EFI"); });
    if (!efi) {
      print_line(fmt::format("Could not find /boot/efi/EFI when installing {}", quote(cfg_path)));
      return;
    }
    // Replaced atomically: a crash or a full file system leaves the old
    // file whole, which matters on the ESP, where a torn grub.cfg leaves
    // the machine unbootable.
    with_context(kCopyingStaticEfi, [&] {
      if (efi_copy_error_) std::rethrow_exception(efi_copy_error_);
      atomic_write_with_perms(*efi, cfg_path, efi_copy_->content, efi_copy_->permissions);
    });
    print_line(fmt::format("Installed: {}", quote(cfg_path)));
    if (boot_uuid_line_) {
      const std::string uuid_path = *vendor_ + "/bootuuid.cfg";
      // The copy of boot/grub2/bootuuid.cfg, mode included.
      with_context("Writing bootuuid.cfg to efi dir",
                   [&] { atomic_write_with_perms(*efi, uuid_path, *boot_uuid_line_, kFileMode); });
      print_line(fmt::format("Installed: {}", quote(uuid_path)));
    }
    freezethaw::fsfreeze_thaw_cycle(reopen_as_ownedfd(*efi));
  });
}

void install(const Dir& target_root, std::optional<std::reference_wrapper<const Dir>> src_root,
             const std::optional<std::string>& vendor, bool write_uuid) {
  prepare_install(target_root, src_root, vendor, write_uuid).write();
}

void write_grubenv(const Dir& grubdir) {
  with_context(kCreateGrubenvFile, [&] {
    try {
      grubdir.metadata("grubenv");
      return;
    } catch (const Error&) {
    }
    require_editenv();
    Command cmd{std::string(kGrubEditenv)};
    // The relative name lands in the directory the handle holds, whatever
    // path it was opened by.
    cmd.args({"grubenv", "create"}).current_dir(fmt::format("/proc/self/fd/{}", grubdir.fd()));
    std::cout << std::flush;
    command::run_inherited_with_cmd_context(cmd);
  });
}

void ensure_file_permissions(const Dir& dir, std::string_view name) {
  with_context_fn(
      [&] { return fmt::format("Ensure file permissions are {}", mode_text(kFileMode)); },
      [&] {
        const std::string path = fd_path(dir, name);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
          if (errno == ENOENT) {
            log_debug(kLogTarget, "File {} not found", name);
            return;
          }
          throw Error::last_os().context(fmt::format("Reading {} metadata", name));
        }
        if ((st.st_mode & 0777) == kFileMode) return;
        if (::chmod(path.c_str(), kFileMode) != 0) {
          throw Error::last_os().context(fmt::format("Setting {} permissions to {}", name, mode_text(kFileMode)));
        }
      });
}

void ensure_grub_permissions(const Dir& grubdir) {
  with_context_fn([&] { return fmt::format("Ensure grub files permissions are {}", mode_text(kFileMode)); },
                  [&] {
                    for (const char* name : {"bootuuid.cfg", "grub.cfg", "grubenv"}) {
                      with_context_fn([&] { return fmt::format("Failed to ensure permissions for {}", name); },
                                      [&] { ensure_file_permissions(grubdir, name); });
                    }
                  });
}

}  // namespace malven::grubconfigs
