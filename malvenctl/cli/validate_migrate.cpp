/*
 * Carries out two separate commands: one has each installed component validate itself and sums up
 * the outcome, the other turns a symlinked grub.cfg into a plain static file. The migration
 * replaces grub.cfg only once the backup and the stripped copy are written, and sets the ostree
 * option last, so the option does not claim a migration that stopped halfway. The stripping works
 * on text alone and touches no files.
 */
#include "cli/validate_migrate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <climits>

#include <fmt/format.h>

#include "cli/output.hpp"
#include "cli/reexec.hpp"
#include "cli/root_context.hpp"
#include "cli/status.hpp"
#include "inspect/ostree_bootloader.hpp"
#include "state/freeze_thaw.hpp"
#include "state/state_file.hpp"
#include "support/os/dir_ext.hpp"
#include "support/os/regular_file.hpp"
#include "support/utf8.hpp"

namespace malven::cli {

namespace {

constexpr std::string_view kBeginOstree = "### BEGIN /etc/grub.d/15_ostree ###";
constexpr std::string_view kEndOstree = "### END /etc/grub.d/15_ostree ###";

// The target of the symbolic link, when it is one with a relative target.
std::optional<std::string> relative_link_target(const Dir& dir, const char* name) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlinkat(dir.fd(), name, buffer, sizeof buffer);
  // A result that fills the buffer may have been cut short, so it is refused like a missing file
  // or one that is not a link.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
  std::string target(buffer, static_cast<size_t>(n));
  if (target.front() == '/') return std::nullopt;
  return target;
}

}  // namespace

// Keeps the lines outside the marked block; a marker must match a whole line. For example "a",
// BEGIN, "b", END, "c" gives "a" and "c". A BEGIN without an END drops the lines after it.
std::string strip_ostree_entries(std::string_view config) {
  if (!utf8::is_valid(config)) throw Error("stream did not contain valid UTF-8");
  std::string out;
  bool inside = false;
  while (!config.empty()) {
    const size_t nl = config.find('\n');
    std::string_view line = config.substr(0, nl);
    config = nl == std::string_view::npos ? std::string_view() : config.substr(nl + 1);
    // Lets markers match in files with CRLF line ends too; a kept "x\r\n" comes out as "x\n".
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (inside) {
      if (line == kEndOstree) inside = false;
      continue;
    }
    if (line == kEndOstree) continue;
    if (line == kBeginOstree) {
      inside = true;
      continue;
    }
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

void client_run_validate(std::span<const std::string> args) {
  ensure_running_in_systemd(args);
  const Status st = status();
  if (st.components.empty()) {
    print("No components installed.\n");
    return;
  }
  bool caught = false;
  for (const auto& entry : st.components) {
    const std::string& name = entry.first;
    const SavedState state = SavedState::load_from_disk("/").value_or(SavedState{});
    const std::unique_ptr<Component> component = component::new_from_name(name);
    const auto installed = state.installed.find(name);
    // The state is read again after the status was computed, so the component may have gone
    // meanwhile.
    if (installed == state.installed.end()) throw Error(fmt::format("Component {} is not installed", name));
    const blockdev::Device device = list_dev_current_root();
    const ValidationOutcome outcome = component->validate(installed->second, device);
    switch (outcome.kind) {
      case ValidationOutcome::Kind::Valid: print(fmt::format("Validated: {}\n", name)); break;
      case ValidationOutcome::Kind::Skip: print(fmt::format("Skipped: {}\n", name)); break;
      case ValidationOutcome::Kind::Errors:
        for (const std::string& e : outcome.errors) print_err(shown(e) + "\n");
        caught = true;
        break;
    }
  }
  // Raised after the loop, so that one component's errors do not keep the others from being
  // checked.
  if (caught) throw Error("Caught validation errors");
}

void client_run_migrate_static_grub_config(std::span<const std::string> args) {
  ensure_running_in_systemd(args);
  with_context("Migrating to a static GRUB config", [&] {
    // The migration ends by setting the repository's option: without a
    // repository it would fail after grub.cfg was replaced.
    ostreeutil::require_repository();
    const std::optional<std::string> current_value = ostreeutil::get_ostree_bootloader();
    if (current_value == "none") {
      print("Already using a static GRUB config\n");
      return;
    }
    if (!current_value) {
      print("ostree repo 'sysroot.bootloader' config option is not set yet\n");
    } else {
      print(fmt::format("ostree repo 'sysroot.bootloader' config option is currently set to: '{}'\n",
                        shown(*current_value)));
    }
    // Must come before the first write below /boot; a run that finds "none" has already left
    // without remounting.
    ensure_writable_boot();
    const Dir grub2 = with_context("Opening /boot/grub2", [] { return Dir::open_ambient_dir("/boot/grub2"); });

    print("Marking bootloader as BLS capable...\n");
    // Only its presence counts; a failure to create it changes nothing else.
    try {
      (void)grub2.open_with(".grub2-blscfg-supported", O_WRONLY | O_CREAT, 0666);
    } catch (const Error&) {
    }

    if (const std::optional<std::string> target = relative_link_target(grub2, "grub.cfg")) {
      print("Migrating to a static GRUB config...\n");
      // The target is relative to the link's directory: "../loader/grub.cfg" becomes
      // "/boot/grub2/../loader/grub.cfg".
      const std::string current = "/boot/grub2/" + *target;
      const std::string backup = "/boot/grub2/grub.cfg.backup";
      print(fmt::format("Creating a backup of the current GRUB config '{}' in '{}'...\n", shown(current), backup));
      std::string text;
      with_context("Failed to backup GRUB config", [&] {
        RegularFile in = RegularFile::open_plain(current, file_rules::kGrubConfig);
        text = in.read_all();
        // The backup takes the original's permissions, and the stripping below uses this same
        // text, so both results come from one read.
        atomic_write_with_perms(grub2, "grub.cfg.backup", text, in.metadata().permissions());
      });
      print("Stripping ostree generated entries from GRUB config...\n");
      const std::string kept =
          with_context("Failed to read line from GRUB config", [&] { return strip_ostree_entries(text); });
      with_context("Writing to grub.cfg.stripped",
                   [&] { atomic_write_with_perms(grub2, "grub.cfg.stripped", kept, 0600); });
      // The rename replaces the link itself, not the file it points to, and does so in one step,
      // so grub.cfg is never seen half written.
      with_context("Failed to replace symlink with current GRUB config",
                   [&] { grub2.rename("grub.cfg.stripped", grub2, "grub.cfg"); });
      // Comes after the rename so that the cycle covers the new directory entry.
      freezethaw::fsfreeze_thaw_cycle(reopen_as_ownedfd(grub2));
      print("GRUB config symlink successfully replaced with the current config\n");
    } else {
      print(fmt::format("'{}' is not a symlink, nothing to migrate\n", "/boot/grub2/grub.cfg"));
    }
    print("Setting 'sysroot.bootloader' to 'none' in ostree repo config...\n");
    // If a run fails between the rename and this point, the next one finds a plain grub.cfg, skips
    // the rewriting and still sets the option.
    ostreeutil::set_ostree_bootloader();
    print("Static GRUB config migration completed successfully\n");
  });
}

}  // namespace malven::cli
