#include "cli/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/output.hpp"
#include "cli/root_context.hpp"
#include "components/efi.hpp"
#include "components/grub_configs.hpp"
#include "components/update_metadata.hpp"
#include "state/state_file.hpp"
#include "support/logger.hpp"
#include "support/os/dir_ext.hpp"
#include "support/os/regular_file.hpp"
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
struct Targets {
  std::vector<std::optional<blockdev::Device>> devices;
  // When EFI falls back to the ESP mounted below the target although
  // devices were given: why each of them has none.
  std::vector<std::string> without_esp;
};

Targets targets_of(const std::string& name, const std::vector<blockdev::Device>& devices) {
  Targets targets;
  if (devices.empty()) {
    targets.devices.emplace_back(std::nullopt);
    return targets;
  }
  if (name != "EFI") {
    targets.devices.assign(devices.begin(), devices.end());
    return targets;
  }
  std::vector<std::string> without_esp;
  for (const blockdev::Device& d : devices) {
    try {
      (void)d.find_partition_of_esp();
      targets.devices.emplace_back(d);
    } catch (const Error& e) {
      log_warn(kLogTarget, "Skipping device {} for EFI: {}", d.path(), e.full());
      without_esp.push_back(e.full());
    }
  }
  if (targets.devices.empty()) {
    log_info(kLogTarget, "No ESP partitions detected on specified devices; falling back to mounted ESP detection");
    targets.devices.emplace_back(std::nullopt);
    targets.without_esp = std::move(without_esp);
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
  bool metadata_missing = false;
  for (const Component* component : selected) {
    const std::string name(component->name());
    if (name == "BIOS" && request.devices.empty()) {
      print(fmt::format("Skip installing component {} without target device\n", name));
      continue;
    }
    if (!component->query_update(src)) {
      print(fmt::format("Skip installing component {} without update metadata\n", name));
      metadata_missing = true;
      continue;
    }
    const Targets targets = targets_of(name, request.devices);
    for (const std::optional<blockdev::Device>& target : targets.devices) {
      std::unique_ptr<PreparedInstall> prepared = with_context_fn(
          [&] { return fmt::format("installing component {} to device {}", name, label_of(target)); },
          [&] {
            try {
              return component->prepare_install(request.src_root, request.dest_root, target, request.update_firmware);
            } catch (Error& e) {
              if (!targets.without_esp.empty()) {
                e.context(fmt::format("no device given has an ESP ({}), so it must be mounted below {}",
                                      fmt::join(targets.without_esp, "; "), quote(request.dest_root)));
              }
              throw;
            }
          });
      if (!vendor) vendor = prepared->efi_vendor();
      plan.push_back(Planned{component, name, target, std::move(prepared)});
    }
  }
  // An install that installs nothing would still write a state file, and
  // that file refuses every later install onto the target.
  if (plan.empty() && metadata_missing) {
    throw Error(fmt::format(
        "No update metadata for any component found in {}: malvend generate-update-metadata writes it while the "
        "OS image is built",
        quote(join(request.src_root, component::kUpdatesDir))));
  }
  const Dir dest = Dir::open_root(request.dest_root);
  {
    // The state file is written into the target's boot directory at the
    // end.
    const Dir boot = with_context("failed to update state", [&] { return dest.open_dir(kStateDir); });
    require_writable(boot, join(request.dest_root, kStateDir));
  }
  std::optional<ContentMetadata> static_configs;
  std::optional<grubconfigs::PreparedConfig> static_config;
  if (request.configs != ConfigMode::None) {
    static_configs = get_static_config_meta();
    // What the boot loaders' installs will have changed by the time the
    // static configuration is written: GRUB's installer may have created
    // grubenv, and an ESP mounted at boot/efi will hold the payload's EFI
    // directory.
    grubconfigs::InstallOutlook outlook;
    const std::string esp_at_boot_efi = join(request.dest_root, "boot/efi");
    for (const Planned& planned : plan) {
      if (planned.name == "BIOS") outlook.grub_installer_runs = true;
      if (planned.install->esp_mount() == esp_at_boot_efi) outlook.esp_efi_appears = true;
    }
    static_config = grubconfigs::prepare_install(dest, std::cref(src), vendor,
                                                 request.configs == ConfigMode::StaticWithBootUuid, outlook);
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

  if (static_config) {
    state.static_configs = std::move(static_configs);
    if (efi && esp_disks.size() > 1) {
      // grub2's files once; the EFI copies onto every ESP, each mounted in
      // turn below the target root (the EFI component left the last one
      // mounted).
      bool first = true;
      for (const blockdev::Device& disk : esp_disks) {
        (void)efi->mount_esp_in_place(request.dest_root, disk.find_partition_of_esp().path());
        if (first) {
          static_config->write();
        } else {
          static_config->write_efi_copies();
        }
        first = false;
      }
    } else {
      static_config->write();
    }
  }
  const StateLockGuard guard = StateLockGuard::unlocked(dest.try_clone());
  with_context("failed to update state", [&] { guard.update_state(state); });
}

void run_install(const InstallOpts& opts) {
  // Finding the disks, mounting the ESP and writing the boot loaders all
  // need root; without it the first tool to fail would be the one saying
  // so, in its own words or not at all.
  if (::geteuid() != 0) throw Error("This command requires root privileges");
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

namespace {

// A component's metadata file as it was before a generation run: absent,
// a regular file (its bytes and mode), or something else, which the run
// cannot have written and is left alone.
struct MetadataBefore {
  std::string name;
  bool absent = false;
  std::optional<std::string> content;
  mode_t mode = 0;
};

std::vector<MetadataBefore> metadata_before(const Dir& updates, const ComponentMap& components) {
  std::vector<MetadataBefore> before;
  for (const auto& entry : components) {
    MetadataBefore file;
    file.name = component::component_update_data_name(*entry.second);
    const std::optional<Metadata> meta = symlink_metadata_optional(updates, file.name);
    if (!meta) {
      file.absent = true;
    } else if (meta->is_file()) {
      // One that cannot be read is left alone, like anything else.
      try {
        file.content = read_regular_file(updates, file.name, file_rules::kUpdateMetadata);
        file.mode = meta->permissions();
      } catch (const Error&) {
      }
    }
    before.push_back(std::move(file));
  }
  return before;
}

// Puts the metadata files back as they were, as far as it can: a failed
// run must not leave a file of its own, such as the BIOS metadata written
// before the EFI component failed.
void restore_metadata(const Dir& updates, const std::vector<MetadataBefore>& before) {
  for (const MetadataBefore& file : before) {
    try {
      if (file.absent) {
        (void)remove_file_optional(updates, file.name);
      } else if (file.content) {
        const std::optional<std::string> now =
            read_regular_file_optional(updates, file.name, file_rules::kUpdateMetadata);
        const std::optional<Metadata> meta = symlink_metadata_optional(updates, file.name);
        if (now != file.content || !meta || meta->permissions() != file.mode) {
          atomic_write_with_perms(updates, file.name, *file.content, file.mode);
        }
      }
    } catch (const Error& e) {
      log_warn(kLogTarget, "Could not restore {}: {}", quote(file.name), e.full());
    }
  }
}

}  // namespace

void run_generate_meta(const GenerateOpts& opts) {
  const std::string sysroot = opts.sysroot.value_or("/");
  if (sysroot != "/") throw Error(fmt::format("Using a non-default sysroot is not supported: {}", shown(sysroot)));
  with_context("generating metadata failed", [&] {
    const std::string updates = "/" + std::string(component::kUpdatesDir);
    // A failed run leaves nothing of its own behind: the metadata files it
    // wrote are removed or get their old content back, and the
    // directories it created go when they are empty again. Directories
    // that were there before, and whatever else is in them, stay.
    const std::vector<std::string> made = missing_directories(updates);
    std::optional<Dir> updates_dir;
    std::vector<MetadataBefore> before;
    try {
      with_context_fn([&] { return fmt::format("Failed to create updates dir {}", quote(updates)); },
                      [&] {
                        std::error_code ec;
                        std::filesystem::create_directories(updates, ec);
                        if (ec) throw Error::os(ec.value());
                      });
      const ComponentMap components = get_components_impl(false);
      updates_dir = Dir::open_ambient_dir(updates);
      before = metadata_before(*updates_dir, components);
      for (const auto& [name, component] : components) {
        if (const auto meta = component->generate_update_metadata("/")) {
          print(fmt::format("Generated update layout for {}: {}\n", name, shown(meta->version)));
        } else {
          print(fmt::format("Generating update layout for {} was not possible, skipping.\n", name));
        }
      }
    } catch (...) {
      if (updates_dir) restore_metadata(*updates_dir, before);
      updates_dir.reset();
      for (const std::string& dir : made) ::rmdir(dir.c_str());
      throw;
    }
  });
}

}  // namespace malven::cli
