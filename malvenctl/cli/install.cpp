#include "cli/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "cli/output.hpp"
#include "cli/root_context.hpp"
#include "components/efi.hpp"
#include "components/grub_configs.hpp"
#include "state/state_file.hpp"
#include "support/logger.hpp"
#include "support/quoting.hpp"

namespace malven::cli {

namespace {

constexpr std::string_view kLogTarget = "malvend";

std::string join(const std::string& a, std::string_view b) {
  if (a.empty() || a.back() == '/') return a + std::string(b);
  return a + "/" + std::string(b);
}

// The targets of one component: no device (the component finds its place
// below the target root), or the given devices; for EFI only those that
// have an ESP.
std::vector<std::optional<blockdev::Device>> targets_of(const std::string& name,
                                                        const std::vector<blockdev::Device>& devices) {
  std::vector<std::optional<blockdev::Device>> targets;
  if (devices.empty()) {
    targets.emplace_back(std::nullopt);
    return targets;
  }
  if (name != "EFI") {
    targets.assign(devices.begin(), devices.end());
    return targets;
  }
  for (const blockdev::Device& d : devices) {
    try {
      (void)d.find_partition_of_esp();
      targets.emplace_back(d);
    } catch (const Error& e) {
      log_warn(kLogTarget, "Skipping device {} for EFI: {}", d.path(), e.full());
    }
  }
  if (targets.empty()) {
    log_info(kLogTarget, "No ESP partitions detected on specified devices; falling back to mounted ESP detection");
    targets.emplace_back(std::nullopt);
  }
  return targets;
}

// The directories of an absolute path that do not exist yet, deepest
// first.
std::vector<std::string> missing_directories(const std::string& path) {
  std::vector<std::string> missing;
  for (std::filesystem::path p = path; p.has_relative_path(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) break;
    missing.push_back(p.string());
  }
  return missing;
}

}  // namespace

void install(const InstallRequest& request) {
  const Dir src = with_context_fn([&] { return fmt::format("Opening source root {}", quote(request.src_root)); },
                                  [&] { return Dir::open_root(request.src_root); });
  const std::string state_path = join(join(request.dest_root, kStateDir), kStateFileName);
  struct stat st {};
  if (::stat(state_path.c_str(), &st) == 0) {
    throw Error(fmt::format("{} already exists", state_path)).context("failed to install, invalid re-install attempted");
  }

  ComponentMap all = get_components_impl(request.automatic);
  if (all.empty()) {
    print("No components available for this platform.\n");
    return;
  }
  std::vector<const Component*> selected;
  if (request.components) {
    for (const std::string& name : *request.components) {
      const auto it = all.find(name);
      if (it == all.end()) throw Error(fmt::format("Unknown component: {}", shown(name)));
      selected.push_back(it->second.get());
    }
    if (selected.empty()) throw Error("No components specified");
  } else {
    for (const auto& entry : all) selected.push_back(entry.second.get());
  }

  // Everything the install needs is found first, for every component and
  // target, with nothing written; only then does the first component
  // write, with what was found. What can be known in advance (the image's
  // metadata and payload, the vendor directory, the ESPs, the target's
  // boot directory, the static configuration's pieces) thus never fails
  // an install half done.
  struct Planned {
    const Component* component;
    std::string name;
    std::optional<blockdev::Device> target;
    std::unique_ptr<PreparedInstall> install;
  };
  const auto label_of = [](const std::optional<blockdev::Device>& target) {
    return target ? target->path() : std::string("(auto)");
  };
  std::vector<Planned> plan;
  std::optional<std::string> vendor;
  for (const Component* component : selected) {
    const std::string name(component->name());
    if (name == "BIOS" && request.devices.empty()) {
      print(fmt::format("Skip installing component {} without target device\n", name));
      continue;
    }
    if (!component->query_update(src)) {
      print(fmt::format("Skip installing component {} without update metadata\n", name));
      continue;
    }
    for (std::optional<blockdev::Device>& target : targets_of(name, request.devices)) {
      std::unique_ptr<PreparedInstall> prepared =
          with_context_fn([&] { return fmt::format("installing component {} to device {}", name, label_of(target)); },
                          [&] { return component->prepare_install(request.src_root, request.dest_root, target,
                                                                  request.update_firmware); });
      plan.push_back(Planned{component, name, std::move(target), std::move(prepared)});
    }
    if (!vendor) vendor = component->get_efi_vendor(request.src_root);
  }
  const Dir dest = Dir::open_root(request.dest_root);
  // The state file is written into the target's boot directory at the end.
  with_context("failed to update state", [&] { (void)dest.open_dir(kStateDir); });
  std::optional<ContentMetadata> static_configs;
  if (request.configs != ConfigMode::None) {
    static_configs = get_static_config_meta();
    // What the boot loaders' installs will have changed by the time the
    // static configuration is written: GRUB's installer may have created
    // grubenv, and an ESP mounted at boot/efi will hold the payload's EFI
    // directory.
    grubconfigs::InstallOutlook outlook{vendor};
    const std::string esp_at_boot_efi = join(request.dest_root, "boot/efi");
    for (const Planned& planned : plan) {
      if (planned.name == "BIOS") outlook.grub_installer_runs = true;
      if (planned.install->esp_mount() == esp_at_boot_efi) outlook.esp_efi_appears = true;
    }
    grubconfigs::check_install(dest, std::cref(src), request.configs == ConfigMode::StaticWithBootUuid, outlook);
  }

  SavedState state;
  // The ESPs that received the payload: the static EFI configuration goes
  // onto each of them, or a disk whose GRUB finds none would not boot.
  std::vector<blockdev::Device> esp_disks;
  const Efi* efi = nullptr;
  for (Planned& planned : plan) {
    const std::string& name = planned.name;
    const std::string label = label_of(planned.target);
    InstalledContent installed =
        with_context_fn([&] { return fmt::format("installing component {} to device {}", name, label); },
                        [&] { return planned.install->run(); });
    log_info(kLogTarget, "Installed {} {} to {}", name, installed.meta.version, label);
    if (!state.installed.contains(name)) state.installed.emplace(name, std::move(installed));
    if (name == "EFI") {
      efi = dynamic_cast<const Efi*>(planned.component);
      if (planned.target) esp_disks.push_back(*planned.target);
    }
  }

  if (static_configs) {
    state.static_configs = std::move(static_configs);
    const bool write_uuid = request.configs == ConfigMode::StaticWithBootUuid;
    if (efi && esp_disks.size() > 1) {
      for (const blockdev::Device& disk : esp_disks) {
        // The EFI component left the last disk's ESP mounted; each one in
        // turn takes its place below the target root.
        (void)efi->mount_esp_in_place(request.dest_root, disk.find_partition_of_esp().path());
        grubconfigs::install(dest, std::cref(src), vendor, write_uuid);
      }
    } else {
      grubconfigs::install(dest, std::cref(src), vendor, write_uuid);
    }
  }
  const StateLockGuard guard = StateLockGuard::unlocked(dest.try_clone());
  with_context("failed to update state", [&] { guard.update_state(state); });
}

void run_install(const InstallOpts& opts) {
  std::vector<blockdev::Device> devices;
  if (opts.filesystem) {
    const Dir dir = with_context_fn([&] { return fmt::format("Opening filesystem path {}", *opts.filesystem); },
                                    [&] { return Dir::open_ambient_dir(*opts.filesystem); });
    devices = blockdev::list_dev_by_dir(dir).find_all_roots();
  } else {
    for (const std::string& path : opts.device) devices.push_back(blockdev::list_dev(path));
  }
  InstallRequest request{opts.src_root, opts.dest_root, std::move(devices), ConfigMode::None, opts.update_firmware,
                         opts.components, opts.auto_};
  if (opts.write_uuid) {
    request.configs = ConfigMode::StaticWithBootUuid;
  } else if (opts.with_static_configs) {
    request.configs = ConfigMode::Static;
  }
  with_context("boot data installation failed", [&] { install(request); });
}

void run_generate_meta(const GenerateOpts& opts) {
  const std::string sysroot = opts.sysroot.value_or("/");
  if (sysroot != "/") throw Error(fmt::format("Using a non-default sysroot is not supported: {}", shown(sysroot)));
  with_context("generating metadata failed", [&] {
    const std::string updates = "/usr/lib/malvend/updates";
    // A failed run leaves no directory of its own making behind: those it
    // created and that are still empty go again. Directories that were
    // there before, and whatever is in them, stay.
    const std::vector<std::string> made = missing_directories(updates);
    try {
      with_context_fn([&] { return fmt::format("Failed to create updates dir {}", quote(updates)); }, [&] {
        std::error_code ec;
        std::filesystem::create_directories(updates, ec);
        if (ec) throw Error::os(ec.value());
      });
      for (const auto& [name, component] : get_components_impl(false)) {
        if (const auto meta = component->generate_update_metadata("/")) {
          print(fmt::format("Generated update layout for {}: {}\n", name, shown(meta->version)));
        } else {
          print(fmt::format("Generating update layout for {} was not possible, skipping.\n", name));
        }
      }
    } catch (...) {
      for (const std::string& dir : made) ::rmdir(dir.c_str());
      throw;
    }
  });
}

}  // namespace malven::cli
