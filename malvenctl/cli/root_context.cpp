/*
 * Collects what the commands need to know about the running system: its root directory, the device
 * behind its boot files, how it was booted and which components apply. Building the context
 * includes the search for the device, so a system without a recognisable one fails at that point.
 * The boot-method test serves both the automatic component choice and the status text. Each call
 * asks the system afresh, as nothing is cached here.
 */
#include "cli/root_context.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include <fmt/format.h>

#include "cli/command_sets.hpp"
#include "components/bios.hpp"
#include "components/efi.hpp"
#include "support/logger.hpp"
#include "support/os/process_command.hpp"
#include "support/quoting.hpp"

namespace malven::cli {

namespace {
constexpr std::string_view kLogTarget = "malvend";
constexpr const char* kFirmwareEfi = "/sys/firmware/efi";
}  // namespace

RootContext prep_before_update() {
  Dir sysroot = with_context("Opening root dir", [] { return Dir::open_root("/"); });
  blockdev::Device device = list_dev_current_root();
  return RootContext{std::move(sysroot), "/", std::move(device)};
}

bool booted_through_efi() {
  struct stat st {};
  if (::stat(kFirmwareEfi, &st) == 0) return true;
  // Only absence counts as BIOS; another failure, such as EACCES, is raised, since taking it for
  // BIOS could select the wrong component.
  if (errno == ENOENT) return false;
  throw Error::last_os().context(fmt::format("Querying {}", quote(kFirmwareEfi)));
}

void insert_component(ComponentMap& map, std::unique_ptr<Component> component) {
  const std::string name(component->name());
  map.insert_or_assign(name, std::move(component));
}

ComponentMap get_components_impl(bool automatic) {
  ComponentMap map;
  if (!automatic) {
    insert_component(map, std::make_unique<Bios>());
    insert_component(map, std::make_unique<Efi>());
    return map;
  }
  if (booted_through_efi()) {
    log_info(kLogTarget, "System boot method: {}", "EFI");
    insert_component(map, std::make_unique<Efi>());
  } else {
    log_info(kLogTarget, "System boot method: {}", "BIOS");
    insert_component(map, std::make_unique<Bios>());
  }
  return map;
}

void ensure_writable_boot() {
  struct statvfs sv {};
  if (::statvfs("/boot", &sv) != 0) throw Error::last_os();
  // A mount that is already writable is left alone, and no mount process is started.
  if (!(sv.f_flag & ST_RDONLY)) return;
  Command cmd("mount");
  cmd.args({"-o", "remount,rw", "/boot"});
  if (cmd.status() != 0) throw Error(fmt::format("Failed to remount {} writable", quote("/boot")));
}

blockdev::Device list_dev_current_root() {
  return with_context("Finding block device from boot or sysroot", [] {
    for (const char* path : {"/boot", "/sysroot"}) {
      try {
        const Dir dir = Dir::open_ambient_dir(path);
        return blockdev::list_dev_by_dir(dir);
      } catch (const Error& e) {
        // A failure here only moves the search on: /sysroot is tried after /boot, and the error
        // below is raised when neither gives a device.
        log_debug(kLogTarget, "No block device from {}: {}", path, e.full());
      }
    }
    throw Error("Failed to find block device from /boot or /sysroot");
  });
}

ContentMetadata get_static_config_meta() {
  return with_context("Get static config metadata", [] {
    struct stat st {};
    with_context("Querying self meta", [&] {
      // stat follows the /proc link, so the time is that of the running program's own file.
      if (::stat("/proc/self/exe", &st) != 0) throw Error::last_os();
    });
    const std::optional<Timestamp> mtime =
        Timestamp::from_unix(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
    if (!mtime) throw Error::os(EOVERFLOW);
    return ContentMetadata{*mtime, std::string(kVersion), std::nullopt};
  });
}

}  // namespace malven::cli
