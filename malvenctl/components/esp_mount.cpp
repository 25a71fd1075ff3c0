// Finding, mounting and unmounting the EFI system partition of a root.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "components/efi.hpp"
#include "support/logger.hpp"
#include "support/os/command.hpp"
#include "support/quoting.hpp"

namespace malven {

namespace {

constexpr std::string_view kLogTarget = "malvend::efi";

std::string join(const std::string& root, std::string_view candidate) {
  if (root.empty() || root.back() == '/') return root + std::string(candidate);
  return root + "/" + std::string(candidate);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

long fs_type(const std::string& path) {
  struct statfs sfs {};
  if (::statfs(path.c_str(), &sfs) != 0) throw Error::last_os();
  return static_cast<long>(sfs.f_type);
}

// The device number of the block device node `device`; none when it
// cannot be told (then no mount counts as that device's).
std::optional<dev_t> device_number(const std::string& device) {
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  return st.st_rdev;
}

// Whether the file system mounted at `path` lives on `device` (no device
// asked for: any does).
bool holds_device(const std::string& path, const std::optional<std::string>& device) {
  if (!device) return true;
  const std::optional<dev_t> wanted = device_number(*device);
  struct stat st {};
  if (!wanted || ::stat(path.c_str(), &st) != 0) return false;
  return st.st_dev == *wanted;
}

// The vfat mount at one of root's candidates, remounted writable when it
// is read-only, if it holds `device`.
std::optional<std::string> find_mounted_esp(const std::string& root, const std::optional<std::string>& device) {
  for (std::string_view candidate : efi::kEspMountCandidates) {
    const std::string p = join(root, candidate);
    if (!exists(p)) continue;
    if (fs_type(p) != efi::kFatMagic) continue;
    if (!efi::is_mount_point(p)) {
      log_debug(kLogTarget, "Skipping {}: vfat but not a mount point", quote(p));
      continue;
    }
    if (!holds_device(p, device)) {
      log_debug(kLogTarget, "Skipping {}: another device than {} is mounted there", quote(p), quote(*device));
      continue;
    }
    struct statvfs svfs {};
    if (::statvfs(p.c_str(), &svfs) != 0) throw Error::last_os();
    if (svfs.f_flag & ST_RDONLY) {
      Command remount("mount");
      remount.args({"-o", "remount,rw", p});
      if (remount.status() != 0) throw Error(fmt::format("Failed to remount {} writable", quote(p)));
    }
    log_debug(kLogTarget, "Reusing existing mount point {}", quote(p));
    return p;
  }
  return std::nullopt;
}

}  // namespace

bool efi::is_mount_point(const std::string& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, 0, &stx) != 0) throw Error::last_os();
  if (!(stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)) {
    throw Error(fmt::format("could not determine if {} is a mount point (kernel too old for MOUNT_ROOT)", quote(path)));
  }
  return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

std::optional<std::string> Efi::get_mounted_esp(const std::string& root) const {
  std::optional<std::string> found = find_mounted_esp(root, std::nullopt);
  if (found) mountpoint_ = found;
  return found;
}

std::string Efi::mount_esp_device(const std::string& root, const std::string& device) const {
  // The first candidate that exists, except a boot directory that is the
  // mount point of a file system other than FAT: that is the root's own
  // /boot, where the state file and GRUB's directory live, and an ESP
  // mounted over it would hide them and receive what belongs there. A
  // plain boot directory, or a FAT one (the ESP serving as /boot), is
  // used as it is.
  std::optional<std::string> mnt;
  std::vector<std::string> looked_at;
  for (std::string_view candidate : efi::kEspMountCandidates) {
    const std::string p = join(root, candidate);
    if (!exists(p)) {
      looked_at.push_back(fmt::format("{} does not exist", quote(p)));
      continue;
    }
    if (candidate == "boot" && fs_type(p) != efi::kFatMagic && efi::is_mount_point(p)) {
      looked_at.push_back(
          fmt::format("{} is the mount point of the boot file system, which the ESP must not hide", quote(p)));
      continue;
    }
    mnt = p;
    break;
  }
  if (!mnt) {
    throw Error(fmt::format("No mount point found for the ESP below {}: {}; create {} for it", quote(root),
                            fmt::join(looked_at, ", "), quote(join(root, efi::kEspMountCandidates[0]))));
  }
  // A vfat mount already there is reused only when it is this device's;
  // another partition's mount is covered by the one made here, so that the
  // device asked for is the one that gets written.
  if (fs_type(*mnt) == efi::kFatMagic && efi::is_mount_point(*mnt) && holds_device(*mnt, device)) {
    log_debug(kLogTarget, "ESP already mounted at {}, reusing", quote(*mnt));
  } else {
    Command cmd("mount");
    cmd.args({device, *mnt});
    with_context_fn([&] { return fmt::format("Failed to mount {}", quote(device)); },
                    [&] { command::run_inherited(cmd); });
    log_debug(kLogTarget, "Mounted at {}", quote(*mnt));
  }
  mountpoint_ = mnt;
  return *mnt;
}

std::string Efi::mount_esp_in_place(const std::string& root, const std::string& device) const {
  if (mountpoint_ && holds_device(*mountpoint_, device)) {
    log_debug(kLogTarget, "ESP already mounted at {}, reusing", quote(*mountpoint_));
    return *mountpoint_;
  }
  unmount();
  return mount_esp_device(root, device);
}

std::string Efi::ensure_mounted_esp(const std::string& root, const std::string& device) const {
  if (mountpoint_) return *mountpoint_;
  if (std::optional<std::string> found = find_mounted_esp(root, device)) {
    mountpoint_ = found;
    return *found;
  }
  return mount_esp_device(root, device);
}

void Efi::unmount() const {
  std::optional<std::string> mnt = std::exchange(mountpoint_, std::nullopt);
  if (!mnt) return;
  Command cmd("umount");
  cmd.arg(*mnt);
  with_context_fn([&] { return fmt::format("Failed to unmount {}", quote(*mnt)); },
                  [&] { command::run_inherited(cmd); });
  log_trace(kLogTarget, "Unmounted");
}

Efi::~Efi() {
  log_debug(kLogTarget, "Unmounting");
  try {
    unmount();
  } catch (const Error&) {
  }
}

}  // namespace malven
