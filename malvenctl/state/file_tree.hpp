// File trees: a directory of boot-loader files described as a map from
// relative path ("vendor/grubx64.efi") to size and SHA-512 digest, the
// difference between two trees, and the difference between a recorded tree
// and a directory on disk.
//
//   Dir payload = root.open_dir("usr/lib/malvend/updates/EFI");
//   FileTree updated = FileTree::new_from_dir(payload);
//   FileTreeDiff diff = installed.diff(updated);
//   filetree::apply_diff(payload, esp_efi, diff);
//
// A walk accepts only directories and regular files, and refuses any name
// that begins with the temporary prefix ".btmp." (left behind by an
// interrupted update; the next update removes it first).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/os/dir.hpp"

namespace malven {

// The prefix of every name an update creates beside the live entries.
inline constexpr std::string_view kTmpPrefix = ".btmp.";

struct FileMetadata {
  // Another name for the entry (the path as walked in the payload); the
  // differences report it instead of the key when present.
  std::optional<std::string> source;
  std::uint64_t size = 0;
  // "sha512:" and 128 lowercase hexadecimal digits.
  std::string sha512;

  // Size (from the open file's status) and digest of the regular file at
  // `path` below `dir`; `source` absent.
  static FileMetadata new_from_path(const Dir& dir, std::string_view path);

  bool operator==(const FileMetadata&) const = default;
};

// What changed between two trees; sets of paths.
struct FileTreeDiff {
  std::set<std::string> additions;
  std::set<std::string> removals;
  std::set<std::string> changes;

  bool is_empty() const { return additions.empty() && removals.empty() && changes.empty(); }
  // "additions: 2 removals: 0 changes: 5"
  std::string display() const;

  bool operator==(const FileTreeDiff&) const = default;
};

struct FileTree {
  // Relative path ("/"-separated, never beginning with "/") of a regular
  // file -> its metadata, in byte order of the paths.
  std::map<std::string, FileMetadata> children;

  // Every regular file below `dir`, keyed by its path relative to `dir`,
  // `source` absent.
  static std::unordered_map<std::string, FileMetadata> unsorted_from_dir(const Dir& dir);

  // The tree of `dir` keyed by filetree::get_dest_efi_path of each walked
  // path, with the walked path as `source`. When two walked paths map to
  // the same key, the one that is later in byte order wins.
  static FileTree new_from_dir(const Dir& dir);

  // From this (current) tree to `updated`: paths only here are removals;
  // paths only in `updated` are additions and paths whose size or digest
  // differ are changes, both under the updated entry's `source` when it
  // has one.
  FileTreeDiff diff(const FileTree& updated) const;

  // The directory against this recorded tree: recorded files that cannot
  // be found there are removals, files that differ (or are no longer
  // regular files) are changes, reported under their `source` when
  // recorded. Files only in the directory are not reported. A recorded
  // path that begins with "/" is refused without being looked up.
  FileTreeDiff relative_diff_to(const Dir& dir) const;

  bool operator==(const FileTree&) const = default;
};

namespace filetree {

// Where a payload path lands below the ESP's EFI directory: for a path
// with at least three components whose third is exactly "EFI", the
// components after it ("shim/15.8/EFI/vendor/shimx64.efi" ->
// "vendor/shimx64.efi", "a/b/EFI" -> ""); any other path as it is.
std::string get_dest_efi_path(std::string_view path);

}  // namespace filetree

namespace util {

// "/"-prefixed relative paths of every regular file below `dir`; no
// digests. Symbolic links and other types are refused, names that are not
// UTF-8 too.
std::set<std::string> filenames(const Dir& dir);

}  // namespace util
}  // namespace malven
