// The EFI payloads an OS image carries, and the update metadata made from
// them when the image is built.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "components/efi.hpp"
#include "components/update_metadata.hpp"
#include "inspect/rpm_query.hpp"
#include "state/file_tree.hpp"
#include "state/metadata_timestamp.hpp"
#include "support/os/command.hpp"
#include "support/os/dir_ext.hpp"
#include "support/os/tree_walk.hpp"
#include "support/quoting.hpp"
#include "support/utf8.hpp"

namespace malven {

namespace {

constexpr std::string_view kUsrEfi = "usr/lib/efi";
constexpr std::string_view kOstreeBoot = "usr/lib/ostree-boot";

std::string join(const std::string& a, std::string_view b) {
  if (a.empty() || a.back() == '/') return a + std::string(b);
  return a + "/" + std::string(b);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Removes the entry at `path` below `dir` (a directory with everything in
// it), not following a symbolic link; an absent entry is left alone.
void remove_entry(const Dir& dir, std::string_view path) {
  const std::optional<Metadata> meta = symlink_metadata_optional(dir, path);
  if (!meta) return;
  if (meta->is_dir()) {
    remove_dir_all(dir, path);
  } else {
    dir.remove_file(path);
  }
}

ContentMetadata metadata_from_usr_efi(const std::string& sysroot) {
  std::cout << "Generating metadata from usr/lib/efi" << std::endl;
  const auto components = efi::get_efi_component_from_usr(sysroot);
  if (!components) throw Error("Failed to find EFI components");
  std::string version;
  std::vector<Module> modules;
  for (const efi::EFIComponent& c : *components) {
    if (!version.empty()) version += ",";
    version += c.name + "-" + c.version;
    modules.push_back(Module{c.name, c.version});
  }
  std::sort(modules.begin(), modules.end());
  return ContentMetadata{util::get_metadata_timestamp(), version, std::move(modules)};
}

ContentMetadata metadata_from_ostree_boot(const std::string& sysroot) {
  const std::string updates(component::kUpdatesDir);
  std::cout << fmt::format("Moving {}/efi/EFI to {}/EFI", kOstreeBoot, updates) << std::endl;
  const std::string src = join(sysroot, kOstreeBoot);
  if (!exists(src)) throw Error(fmt::format("Failed to find {}", src));
  const std::string efisrc = join(src, "efi/EFI");
  if (!exists(efisrc)) throw Error(fmt::format("Failed to find {}", quote(efisrc)));
  const std::string dest = join(join(sysroot, updates), "EFI");
  Command mv("mv");
  mv.args({efisrc, dest});
  command::run_capture_stderr(mv);

  const Dir moved =
      with_context_fn([&] { return fmt::format("Opening {}", dest); }, [&] { return Dir::open_ambient_dir(dest); });
  Command rpm = ostreeutil::rpm_cmd(sysroot);
  rpm.args({"-q", "--queryformat", "%{nevra},%{buildtime} ", "-f"});
  for (const std::string& file : util::filenames(moved)) rpm.arg("/boot/efi/EFI" + file);
  OwnedFd out = command::anonymous_tempfile();
  OwnedFd err = command::anonymous_tempfile();
  rpm.set_stdout(Stdio::from_fd(out.try_clone())).set_stderr(Stdio::from_fd(err.try_clone()));
  const int status = rpm.status();
  if (::lseek(out.get(), 0, SEEK_SET) < 0 || ::lseek(err.get(), 0, SEEK_SET) < 0) throw Error::last_os();
  if (status != 0) {
    command::pass_on_stderr(err.get(), rpm);
    throw Error("Failed to invoke rpm -qf");
  }
  return packagesystem::rpm_parse_metadata(command::OutputReader(std::move(out)).read_to_end());
}

}  // namespace

std::optional<std::vector<efi::EFIComponent>> efi::get_efi_component_from_usr(const std::string& sysroot) {
  std::optional<Dir> base;
  try {
    base = Dir::open_ambient_dir(join(sysroot, kUsrEfi));
  } catch (const Error&) {
    return std::nullopt;
  }
  std::vector<EFIComponent> found;
  // usr/lib/efi/<name>/<version>/EFI; what cannot be read is passed over,
  // so one damaged package does not hide the others.
  walk_tree(*base, 3, [&](const WalkEntry& entry) {
    if (entry.depth != 3 || entry.type != FileType::Directory) return;
    const size_t first = entry.path.find('/');
    const size_t second = entry.path.find('/', first + 1);
    if (entry.path.substr(second + 1) != "EFI") return;
    const std::string path = std::string(kUsrEfi) + "/" + entry.path;
    if (!utf8::is_valid(path)) return;
    found.push_back(EFIComponent{entry.path.substr(0, first), entry.path.substr(first + 1, second - first - 1), path});
  });
  if (found.empty()) return std::nullopt;
  std::stable_sort(found.begin(), found.end(),
                   [](const EFIComponent& a, const EFIComponent& b) { return a.name < b.name; });
  return found;
}

std::optional<ContentMetadata> Efi::generate_update_metadata(const std::string& sysroot) const {
  const Dir root = Dir::open_root(sysroot);
  const std::optional<Dir> ostree_boot =
      with_context("Opening usr/lib/ostree-boot", [&] { return open_dir_optional(root, kOstreeBoot); });
  ContentMetadata meta;
  if (exists(join(sysroot, kUsrEfi))) {
    meta = with_context("Generating metadata from usr/lib/efi", [&] { return metadata_from_usr_efi(sysroot); });
  } else if (!ostree_boot) {
    throw Error("/usr/lib/ostree-boot and /usr/lib/efi not found");
  } else {
    meta = metadata_from_ostree_boot(sysroot);
  }
  if (ostree_boot) {
    for (std::string_view name : {"loader", "grub2"}) {
      std::cout << fmt::format("Removing {} from {}", name, kOstreeBoot) << std::endl;
      remove_entry(*ostree_boot, name);
    }
    std::cout << fmt::format("Removing efi/EFI from {}", kOstreeBoot) << std::endl;
    remove_entry(*ostree_boot, "efi/EFI");
  }
  component::write_update_metadata(sysroot, *this, meta);
  return meta;
}

}  // namespace malven
