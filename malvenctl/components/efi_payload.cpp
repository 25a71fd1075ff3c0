// The EFI payloads an OS image carries, and the update metadata made from
// them when the image is built.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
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

namespace fs = std::filesystem;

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
  const efi::EfiPayload payload = efi::find_payload(sysroot);
  if (payload.components.empty()) throw Error("Failed to find EFI components");
  std::string version;
  std::vector<Module> modules;
  for (const efi::EFIComponent& c : payload.components) {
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

// "a, b and c"
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// The packages listed more than once: usr/lib/efi/<name>/<version> of
// every version of the first such package, in byte order.
void refuse_two_versions(const std::vector<efi::EFIComponent>& components) {
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (components[i].name != components[i + 1].name) continue;
    std::vector<std::string> versions;
    for (std::size_t j = i; j < components.size() && components[j].name == components[i].name; ++j) {
      versions.push_back(
          escape_for_terminal(fmt::format("{}/{}/{}", kUsrEfi, components[j].name, components[j].version)));
    }
    std::sort(versions.begin(), versions.end());
    throw Error(fmt::format("Found more than one version of the EFI payload {}: {}",
                            escape_for_terminal(components[i].name), listed(versions)));
  }
}

// The path as far as a message shows it: its first 64 bytes (a whole
// UTF-8 sequence at the end), then "...".
std::string beginning_of(std::string_view path) {
  constexpr std::size_t kShown = 64;
  if (path.size() <= kShown) return std::string(path);
  std::size_t end = kShown;
  while (end > 0 && (static_cast<unsigned char>(path[end]) & 0xc0) == 0x80) --end;
  return std::string(path.substr(0, end)) + "...";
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

efi::EfiPayload efi::find_payload(const std::string& sysroot) {
  EfiPayload payload;
  std::optional<std::vector<EFIComponent>> components;
  if (exists(join(sysroot, kUsrEfi))) components = get_efi_component_from_usr(sysroot);
  if (!components) {
    payload.base = std::string(component::kUpdatesDir) + "/EFI";
    payload.dirs.push_back(payload.base);
    return payload;
  }
  refuse_two_versions(*components);
  payload.base = std::string(kUsrEfi);
  for (const EFIComponent& c : *components) payload.dirs.push_back(c.path);
  payload.components = std::move(*components);
  return payload;
}

void efi::check_copy_path(std::string_view path) {
  if (path.size() <= kMaxCopyPath) return;
  throw Error(fmt::format("The payload is nested too deep to be copied: {} is a path of {} bytes, more than {}",
                          quote(beginning_of(path)), path.size(), kMaxCopyPath));
}

efi::PayloadTree efi::read_payload(const Dir& sysroot, const EfiPayload& payload) {
  // What the copy will name is checked first: the tree's walk opens each
  // directory below the one above it and so takes any depth, while cp
  // hands the kernel whole paths.
  PayloadTree out;
  std::vector<Dir> dirs;
  for (const std::string& dir : payload.dirs) {
    dirs.push_back(sysroot.open_dir(dir));
    std::string longest;
    walk_tree(dirs.back(), 0, [&](const WalkEntry& entry) {
      if (entry.path.size() > longest.size()) longest = entry.path;
    });
    check_copy_path(dir + "/" + longest);
    if (longest.size() > out.deepest.size()) out.deepest = std::move(longest);
  }
  if (payload.components.empty()) {
    out.tree = FileTree::new_from_dir(dirs.front());
    return out;
  }
  // Each package's tree on its own, in copy order: its paths are where its
  // files land, whatever they hold (a directory named EFI two levels down
  // included), and a later package's file replaces an earlier one's as
  // the copy replaces it.
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const std::string source = payload.dirs[i].substr(kUsrEfi.size() + 1) + "/";
    for (auto& [path, meta] : FileTree::unsorted_from_dir(dirs[i])) {
      meta.source = source + path;
      out.tree.children.insert_or_assign(path, std::move(meta));
    }
  }
  return out;
}

std::optional<std::string> efi::find_vendor(const std::string& sysroot, const EfiPayload& payload) {
  std::vector<std::string> targets;
  if (!payload.components.empty()) {
    for (const std::string& dir : payload.dirs) targets.push_back(join(sysroot, dir));
  } else {
    for (const std::string& candidate : {join(sysroot, kUsrEfi), join(sysroot, payload.base), sysroot}) {
      if (exists(candidate)) {
        targets.push_back(candidate);
        break;
      }
    }
  }
  if (targets.empty()) throw Error("Failed to find valid target path");
  std::vector<fs::path> found = with_context("Find target file recursively", [&] {
    std::vector<fs::path> out;
    for (const std::string& target : targets) {
      // Every depth; what cannot be read is passed over and the search
      // goes on with the rest of the payload.
      walk_tree(Dir::open_ambient_dir(target), 0, [&](const WalkEntry& entry) {
        if (entry.type != FileType::File) return;
        const fs::path path = fs::path(target) / entry.path;
        if (path.filename() == kShimFile && utf8::is_valid(path.string())) out.push_back(path);
      });
    }
    return out;
  });
  if (found.size() > 1) throw Error(fmt::format("Found multiple {} in the image", kShimFile));
  if (found.empty()) throw Error(fmt::format("Failed to find {} in the image", kShimFile));
  const fs::path parent = found.front().parent_path();
  if (parent.filename().empty()) throw Error("No file name found");
  return utf8::to_lossy(parent.filename().string());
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
