/*
 * Records the files below a directory by size and SHA-512 digest and compares such records with
 * each other or with a directory on disk. A recursive walk gathers the files; FileTree then keys
 * them by their destination path and keeps the walked path as the source, which the diffs prefer
 * when they report a name. Entries other than regular files and directories stop a walk with an
 * error instead of being skipped.
 */
#include "state/file_tree.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/os/dir_ext.hpp"
#include "support/os/regular_file.hpp"
#include "state/sha512_digest.hpp"
#include "support/quoting.hpp"

namespace malven {
namespace {

// The type of a listed entry as the directory reports it, without
// following a symbolic link; asked of the file system where the listing
// does not say.
FileType entry_type(const Dir& dir, const DirEntry& entry) {
  if (const std::optional<FileType> listed = listed_file_type(entry.d_type())) return *listed;
  return dir.symlink_metadata(entry.raw_name()).file_type();
}

// Walks `dir`, appending (path relative to the walk's start, metadata).
void walk(const Dir& dir, const std::string& prefix, std::vector<std::pair<std::string, FileMetadata>>& out) {
  for (const DirEntry& entry : dir.read_dir(".")) {
    const std::string name = with_context("Getting file name", [&] { return entry.file_name(); });
    // Tested before the type, so a directory with this prefix also fails the whole walk.
    if (name.starts_with(kTmpPrefix)) throw Error(fmt::format("File {} contains our temporary prefix!", name));
    switch (entry_type(dir, entry)) {
      case FileType::Directory: {
        const Dir sub = dir.open_dir(name);
        walk(sub, prefix + name + "/", out);
        break;
      }
      // Only files add an entry, so an empty directory leaves no trace in the result.
      case FileType::File: out.emplace_back(prefix + name, FileMetadata::new_from_path(dir, name)); break;
      case FileType::Symlink: throw Error(fmt::format("Unsupported symbolic link {}", name));
      default: throw Error(fmt::format("Unsupported non-file/directory {}", name));
    }
  }
}

// Unlike walk, this reads no file contents, accepts names with the temporary prefix and puts a
// slash before each component, giving "/a/b" where walk gives "a/b".
void list_names(const Dir& dir, const std::string& prefix, std::set<std::string>& out) {
  for (const DirEntry& entry : dir.read_dir(".")) {
    const std::string& raw = entry.raw_name();
    std::string name;
    try {
      name = entry.file_name();
    } catch (const Error&) {
      // The decoded name is not available here, so the message quotes the raw one.
      throw Error(fmt::format("Invalid filename: {}", quote(raw)));
    }
    switch (entry_type(dir, entry)) {
      case FileType::Directory: {
        const Dir sub = dir.open_dir(name);
        list_names(sub, prefix + "/" + name, out);
        break;
      }
      case FileType::File: out.insert(prefix + "/" + name); break;
      case FileType::Symlink: throw Error(fmt::format("Unsupported symbolic link {}", name));
      default: throw Error(fmt::format("Unsupported non-file/directory {}", name));
    }
  }
}

// Returns a reference into one of its arguments, so both must outlive the use of the result.
const std::string& reported_name(const std::string& path, const FileMetadata& meta) {
  return meta.source ? *meta.source : path;
}

}  // namespace

FileMetadata FileMetadata::new_from_path(const Dir& dir, std::string_view path) {
  // The listing said "regular file", but the entry may have been replaced
  // since: the opening must not wait on a FIFO, and what it opened is
  // checked again.
  const RegularFile file = RegularFile::open(dir, path, file_rules::kBootLoaderFile);
  FileMetadata meta;
  // Size and digest come from the same open file, so they belong together even if the name is
  // replaced meanwhile.
  meta.size = file.metadata().len();
  meta.sha512 = sha512string::digest_of_fd(file.fd());
  return meta;
}

std::string FileTreeDiff::display() const {
  return fmt::format("additions: {} removals: {} changes: {}", additions.size(), removals.size(), changes.size());
}

// Keys stay the walked paths, without the mapping to destination paths that new_from_dir applies.
std::unordered_map<std::string, FileMetadata> FileTree::unsorted_from_dir(const Dir& dir) {
  std::vector<std::pair<std::string, FileMetadata>> files;
  walk(dir, "", files);
  std::unordered_map<std::string, FileMetadata> out;
  out.reserve(files.size());
  for (auto& [path, meta] : files) out.insert_or_assign(std::move(path), std::move(meta));
  return out;
}

FileTree FileTree::new_from_dir(const Dir& dir) {
  std::vector<std::pair<std::string, FileMetadata>> files;
  walk(dir, "", files);
  // Byte order of the walked paths decides which of two paths with the
  // same key is kept (the later), whatever order the directory lists in.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  FileTree tree;
  for (auto& [path, meta] : files) {
    // The source must be set before meta is moved into the tree on the next line.
    meta.source = path;
    // With grub2/2.06/EFI/a.efi and grub2/2.12/EFI/a.efi both keys are a.efi, and the 2.12 entry
    // replaces the earlier one.
    tree.children.insert_or_assign(filetree::get_dest_efi_path(path), std::move(meta));
  }
  return tree;
}

FileTreeDiff FileTree::diff(const FileTree& updated) const {
  FileTreeDiff d;
  for (const auto& [path, meta] : children) {
    const auto it = updated.children.find(path);
    if (it == updated.children.end()) {
      // A removal is named by its key, whereas changes and additions take the source path from the
      // updated tree if it has one.
      d.removals.insert(path);
    } else if (meta.size != it->second.size || meta.sha512 != it->second.sha512) {
      d.changes.insert(reported_name(path, it->second));
    }
  }
  for (const auto& [path, meta] : updated.children) {
    if (!children.contains(path)) d.additions.insert(reported_name(path, meta));
  }
  return d;
}

// Visits only recorded files, so additions stay empty and an extra file in the directory goes
// unreported.
FileTreeDiff FileTree::relative_diff_to(const Dir& dir) const {
  FileTreeDiff d;
  for (const auto& [path, meta] : children) {
    // Keys are looked up relative to dir; an absolute one ends the whole diff instead of counting
    // as a change.
    if (path.starts_with('/')) {
      throw Error(fmt::format("Recorded file tree holds the absolute path {}", quote(path)));
    }
    std::optional<Metadata> found;
    try {
      found = dir.metadata(path);
    } catch (const Error&) {
      d.removals.insert(path);
      continue;
    }
    if (found->is_file()) {
      const FileMetadata now = FileMetadata::new_from_path(dir, path);
      if (now.size != meta.size || now.sha512 != meta.sha512) d.changes.insert(reported_name(path, meta));
    } else {
      // Something other than a regular file now has this path, which counts as a change without
      // reading it.
      d.changes.insert(reported_name(path, meta));
    }
  }
  return d;
}

namespace filetree {

std::string get_dest_efi_path(std::string_view path) {
  // Components as a path library sees them: repeated separators and inner
  // "." components do not count.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  const bool absolute = path.starts_with('/');
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view c = path.substr(start, slash - start);
    // A leading "." of a relative path does count: ./a/EFI/x has the parts ".", "a", "EFI", "x"
    // and gives x.
    if (!c.empty() && !(c == "." && !(parts.empty() && !absolute && start == 0))) parts.push_back(c);
    start = slash + 1;
  }
  // The root counts as a component too, so /usr/EFI/x also has EFI in third place.
  if (absolute) parts.insert(parts.begin(), "/");
  // Only the third component is tested, and case matters: grub2/2.12/EFI/fedora/grubx64.efi gives
  // fedora/grubx64.efi.
  if (parts.size() >= 3 && parts[2] == "EFI") {
    std::string out;
    for (std::size_t i = 3; i < parts.size(); ++i) {
      if (!out.empty()) out += '/';
      out += parts[i];
    }
    return out;
  }
  // Any other path comes back exactly as given, including repeated separators.
  return std::string(path);
}

}  // namespace filetree

namespace util {

std::set<std::string> filenames(const Dir& dir) {
  std::set<std::string> out;
  list_names(dir, "", out);
  return out;
}

}  // namespace util
}  // namespace malven
