// Further operations on directory handles: the optional forms that turn
// "not found" (ENOENT, and nothing else) into none or false, atomic file
// replacement, and a working directory for outside tools given by handle.
//
//   auto f = open_optional(boot, "malvend-state.json");     // none: no file
//   atomic_write_with_perms(boot, "malvend-state.json", text, 0644);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/os/dir.hpp"
#include "support/os/owned_fd.hpp"
#include "support/os/process_command.hpp"

namespace malven {

// Opens a file read-only; none when it does not exist. A path below a
// regular file, a permission failure or an escape are errors.
std::optional<OwnedFd> open_optional(const Dir& dir, std::string_view path);
// Opens a subdirectory; none when it does not exist.
std::optional<Dir> open_dir_optional(const Dir& dir, std::string_view path);
// Unlinks the entry: true when it was removed, false when it did not exist.
bool remove_file_optional(const Dir& dir, std::string_view path);
// Metadata of the entry itself (a symbolic link is not followed); none
// when it does not exist.
std::optional<Metadata> symlink_metadata_optional(const Dir& dir, std::string_view path);

// The target of the symbolic link at `path`, as stored (raw bytes). An
// absolute target is refused with the escape error: what a handle reads
// never leads outside its directory. A relative one is returned as it is,
// for the caller to resolve.
std::string read_link(const Dir& dir, std::string_view path);

// Removes the directory at `path` with everything below it. Symbolic links
// inside are removed, never followed; a symbolic link at `path` itself is
// refused (ENOTDIR). The first failure ends the removal with the system's
// error; what was removed before it stays removed.
void remove_dir_all(const Dir& dir, std::string_view path);

// Swaps the entries at `a` and `b` (files or directories, of any type) in
// one atomic step (rename with the exchange flag); both must exist.
void rename_exchange(const Dir& dir, std::string_view a, std::string_view b);

// Replaces the file at `path` with `contents` and exactly `permissions`,
// whatever the creation mask and whatever the old file's mode. The new
// contents are written to a temporary file in the same directory (0600
// while written, then the requested bits), synced, renamed over the final
// name in one step, and the directory is synced. Readers see the whole old
// file or the whole new one; on any failure before the rename the final
// name is left as it was and no temporary file stays behind. A symbolic
// link at the final name is replaced, not followed.
void atomic_write_with_perms(const Dir& dir, std::string_view path, std::string_view contents, mode_t permissions);

// A new descriptor for the same directory (read-only, directory,
// close-on-exec), for the calls that need a plain descriptor.
OwnedFd reopen_as_ownedfd(const Dir& dir);

// Fails unless entries can be created in the directory: a read-only
// mount, an immutable directory or missing permission give the system's
// error under the context "<shown> is not writable" (`shown` names the
// directory for the user and is quoted). Checked before the first write
// of a step that must not stop half done.
void require_writable(const Dir& dir, std::string_view shown);

// The parent directory of a path's final component and that component: the
// handle itself when the path has no parent part, else the parent opened
// as a new handle. Fails with "Not a file name" when the path has no final
// name (empty, "/", ending in "..").
class SubdirOf {
 public:
  const Dir& parent() const { return owned_ ? *owned_ : *borrowed_; }
  const std::string& name() const { return name_; }
  // True when the parent is a new handle rather than the one given.
  bool owns_parent() const { return owned_.has_value(); }

 private:
  friend SubdirOf subdir_of(const Dir& dir, std::string_view path);
  SubdirOf(const Dir* borrowed, std::optional<Dir> owned, std::string name)
      : borrowed_(borrowed), owned_(std::move(owned)), name_(std::move(name)) {}
  const Dir* borrowed_;
  std::optional<Dir> owned_;
  std::string name_;
};
SubdirOf subdir_of(const Dir& dir, std::string_view path);

// Makes `dir` the working directory of the command's program (the child
// changes into it before the program starts; when that fails, starting
// fails with the system's error). The command owns the descriptor; pass a
// duplicate (reopen_as_ownedfd) to keep the handle usable.
Command& cwd_dir(Command& cmd, OwnedFd dir);

}  // namespace malven
