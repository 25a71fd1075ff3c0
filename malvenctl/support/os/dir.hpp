// Directory handles: a directory opened once, below which every file is
// named by a relative path.
//
// Every path is resolved beneath the handle by the kernel (openat2 with
// RESOLVE_BENEATH): an absolute path, or one that would climb above the
// directory through ".." or through a symbolic link (direct, chained or
// absolute), is refused with a permission-denied error whose text is
// "a path led outside of the filesystem", with the path named in front of
// it ("\"/boot/x\": a path led outside of the filesystem"). Every
// descriptor is close-on-exec; calls interrupted by a signal are retried.
//
// A root handle (Dir::open_root) stands for a whole system: the running
// system's "/", an OS image's root, a new system's root. Below it a path
// resolves as it would with that directory as "/" (RESOLVE_IN_ROOT): an
// absolute symbolic link leads to the path inside it, and ".." at its top
// stays there, as it does at "/". Given paths are refused as above when
// absolute or climbing above it; handles opened below it are plain ones.
//
//   Dir root = Dir::open_root("/");
//   Dir boot = root.open_dir("boot");          // "boot" may be a link to "/realboot"
//   Metadata m = boot.symlink_metadata("grub2/grub.cfg");
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/os/owned_fd.hpp"

namespace malven {

// The text of an escape refusal.
inline constexpr std::string_view kEscapeMessage = "a path led outside of the filesystem";

enum class FileType { Directory, File, Symlink, BlockDevice, CharDevice, Fifo, Socket, Other };

// The type of an entry as a directory listing reports it (DT_* of
// readdir), which never follows a symbolic link; none for DT_UNKNOWN,
// where the file system does not say and must be asked.
std::optional<FileType> listed_file_type(unsigned char d_type);

// What stat reports for one path.
class Metadata {
 public:
  explicit Metadata(const struct stat& st) : st_(st) {}
  FileType file_type() const;
  bool is_dir() const { return file_type() == FileType::Directory; }
  bool is_file() const { return file_type() == FileType::File; }
  bool is_symlink() const { return file_type() == FileType::Symlink; }
  // The low 12 bits of the mode (0644, 0600 ...).
  mode_t permissions() const { return st_.st_mode & 07777; }
  std::uint64_t len() const { return static_cast<std::uint64_t>(st_.st_size); }
  const struct stat& raw() const { return st_; }

 private:
  struct stat st_;
};

// One entry of a directory listing; its name is raw bytes.
class DirEntry {
 public:
  DirEntry(std::string raw_name, unsigned char d_type) : name_(std::move(raw_name)), d_type_(d_type) {}
  const std::string& raw_name() const { return name_; }
  // The name as UTF-8 text; a name that is not valid UTF-8 fails with the
  // system error EILSEQ.
  std::string file_name() const;
  // DT_* of the listing (DT_UNKNOWN where the file system does not say).
  unsigned char d_type() const { return d_type_; }

 private:
  std::string name_;
  unsigned char d_type_;
};

// How paths below a handle are resolved.
enum class Resolution {
  Beneath,  // nothing leads out of the directory
  InRoot,   // the directory is "/" of what is below it
};

class Dir {
 public:
  // Takes over a descriptor of an open directory.
  explicit Dir(OwnedFd fd) : fd_(std::move(fd)) {}

  // Opens a directory of the host by an ordinary path: the starting point
  // from which every other handle is opened.
  static Dir open_ambient_dir(const std::string& path);
  // Opens the root of a system by an ordinary path, as a root handle.
  static Dir open_root(const std::string& path);

  int fd() const { return fd_.get(); }
  Resolution resolution() const { return resolution_; }
  // The path the handle was opened by, where known ("" otherwise); escape
  // refusals name paths below it.
  const std::string& shown_path() const { return shown_path_; }
  // A second handle on a duplicate descriptor.
  Dir try_clone() const { return Dir(fd_.try_clone(), resolution_, shown_path_); }

  // The path below this handle resolved and opened with the given
  // open(2) flags (and creation mode); O_CLOEXEC is always added.
  OwnedFd resolve(std::string_view path, int flags, mode_t mode = 0) const;

  // Opens a subdirectory (read-only, as a directory); any failure, not
  // found included, is an error.
  Dir open_dir(std::string_view path) const;
  // Opens a file read-only.
  OwnedFd open(std::string_view path) const;
  // Opens with the given open(2) flags and creation mode; O_CLOEXEC is
  // always added.
  OwnedFd open_with(std::string_view path, int flags, mode_t mode = 0) const;

  // Metadata, following a symbolic link at the end of the path.
  Metadata metadata(std::string_view path) const;
  // Metadata of the entry itself; a symbolic link is not followed.
  Metadata symlink_metadata(std::string_view path) const;
  // True when the path, following symbolic links, is a directory; any
  // error gives false.
  bool is_dir(std::string_view path) const;

  void create_dir(std::string_view path, mode_t mode = 0777) const;
  // Creates the directory and every missing parent; tolerates another
  // process creating them at the same time. An empty path does nothing.
  void create_dir_all(std::string_view path, mode_t mode = 0777) const;
  // Unlinks a non-directory entry (a symbolic link itself, not its target).
  void remove_file(std::string_view path) const;
  // Renames `from` below this handle to `to` below `to_dir`, replacing an
  // existing `to` in one step.
  void rename(std::string_view from, const Dir& to_dir, std::string_view to) const;

  // The entries of the subdirectory `path` ("." for this one), without
  // "." and "..".
  std::vector<DirEntry> read_dir(std::string_view path) const;

 private:
  Dir(OwnedFd fd, Resolution resolution, std::string shown_path)
      : fd_(std::move(fd)), resolution_(resolution), shown_path_(std::move(shown_path)) {}
  // A handle below this one, opened by `path`.
  Dir below(OwnedFd fd, std::string_view path) const;

  OwnedFd fd_;
  Resolution resolution_ = Resolution::Beneath;
  std::string shown_path_;
};

// The parent of a path's final component, resolved beneath a directory
// descriptor: `parent` is an O_PATH descriptor, or -1 for the directory
// itself, and `name` one plain component (".", when the path ends in "."
// or "..", names the resolved directory itself). Used by the operations
// that act on the final entry without following it.
struct ResolvedParent {
  OwnedFd owned;
  int parent = -1;  // the descriptor to use with name
  std::string name;
};
ResolvedParent resolve_parent(const Dir& dir, std::string_view path);

// openat2(dirfd, path, flags | O_CLOEXEC, mode) with RESOLVE_BENEATH (or
// RESOLVE_IN_ROOT) and without /proc magic links; EINTR and EAGAIN (a
// concurrent rename) are retried; an escape throws the refusal above,
// naming `path` below `shown_base`.
OwnedFd open_beneath(int dirfd, std::string_view path, int flags, mode_t mode = 0,
                     Resolution resolution = Resolution::Beneath, std::string_view shown_base = {});

// The refusal of a path that leads out of the handle it is resolved below.
Error escape_error(std::string_view shown_base, std::string_view path);

}  // namespace malven
