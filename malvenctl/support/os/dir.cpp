/*
 * Opens, inspects and changes files by paths confined to a directory descriptor. A path is first
 * checked as text for NUL bytes and for climbing, then handed to openat2, which also catches links
 * that lead out. Operations that open their target go through Dir::resolve; those that act on an
 * entry by name, such as mkdirat or renameat, first take a parent descriptor and one component
 * from resolve_parent, because these calls confine nothing themselves. The starting handles come
 * from a plain open, with no such limits.
 */
#include "support/os/dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "support/os/retry_eintr.hpp"
#include "support/quoting.hpp"
#include "support/utf8.hpp"

namespace malven {
namespace {

// The system calls take C strings, so a NUL would silently cut the name: "a\0b" would act on "a".
void check_path_text(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    throw Error::os_with_message(EINVAL, "file name contained an unexpected NUL byte");
  }
}

std::string_view strip_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The parent part of a path: "a/b" -> "a",
// "a" -> "" and "/" -> none (returned as false).
bool parent_of(std::string_view path, std::string_view* parent) {
  path = strip_trailing_slashes(path);
  if (path.empty() || path == "/") return false;
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    *parent = {};
    return true;
  }
  // For "a//b" the cut leaves "a/", which the loop trims to "a"; for "/a" it leaves nothing, which
  // stands for "/".
  std::string_view p = path.substr(0, slash);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  *parent = p.empty() ? std::string_view("/") : p;
  return true;
}

// Whether a given path is absolute or climbs above where it starts
// ("..", "a/../.."), by its text alone.
bool leaves_start(std::string_view path) {
  if (!path.empty() && path.front() == '/') return true;
  // Counts levels below the start: "a/../b" goes 1, 0, 1 and passes, while "a/../.." goes 1, 0, -1
  // and is caught. Links are not seen here; the kernel judges those.
  long depth = 0;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view c = path.substr(0, slash);
    // The last component needs its own case: npos + 1 wraps to 0, so substr would return the whole
    // rest again and the loop would never end.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (c.empty() || c == ".") continue;
    depth += c == ".." ? -1 : 1;
    if (depth < 0) return true;
  }
  return false;
}

// A path below the handle at `base`, as a refusal names it; an absolute
// path as it was given.
std::string joined(std::string_view base, std::string_view path) {
  if (base.empty() || (!path.empty() && path.front() == '/')) return std::string(path);
  std::string out(base);
  // A base of "/" already ends in a slash, so "/" and "x" give "/x", not "//x".
  if (out.back() != '/') out += '/';
  out += path;
  return out;
}

}  // namespace

Error escape_error(std::string_view shown_base, std::string_view path) {
  return Error::os_with_message(EACCES, std::string(kEscapeMessage)).context(quote(joined(shown_base, path)));
}

OwnedFd open_beneath(int dirfd, std::string_view path, int flags, mode_t mode, Resolution resolution,
                     std::string_view shown_base) {
  check_path_text(path);
  // An absolute path can only lead outside; below a root handle, where the
  // kernel keeps ".." at the top, so can one that climbs.
  if (leaves_start(path)) throw escape_error(shown_base, path);
  const std::string p(path);
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // Unlike open, openat2 refuses a nonzero mode with EINVAL when nothing is to be created, so a
  // plain read-only open passes 0.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = (resolution == Resolution::InRoot ? RESOLVE_IN_ROOT : RESOLVE_BENEATH) | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = retry_eintr([&] { return ::syscall(SYS_openat2, dirfd, p.c_str(), &how, sizeof how); });
    if (fd >= 0) return OwnedFd(static_cast<int>(fd));
    // EAGAIN: a rename elsewhere raced with the lookup; look again.
    if (errno == EAGAIN) continue;
    // EXDEV is how the kernel reports a lookup that left the directory, for example through a link
    // the text check could not see.
    if (errno == EXDEV) throw escape_error(shown_base, path);
    throw Error::last_os();
  }
}

ResolvedParent resolve_parent(const Dir& dir, std::string_view path) {
  check_path_text(path);
  if (leaves_start(path)) throw escape_error(dir.shown_path(), path);
  // With the slash gone, "link/" names the link itself, so callers do not follow it.
  path = strip_trailing_slashes(path);
  if (path.empty()) throw Error::os(ENOENT);
  ResolvedParent r;
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Passing ".." on as the name would let the later call step out of the parent unchecked. For
  // "a/.." the whole path is resolved instead, and the name becomes ".".
  if (last == "." || last == "..") {
    // The entry is a directory reached through the whole path.
    r.owned = dir.resolve(path, O_PATH | O_DIRECTORY);
    r.parent = r.owned.get();
    r.name = std::string(".");
  } else if (slash == std::string_view::npos) {
    // Borrowed, not duplicated: `dir` must stay open while the result is in use.
    r.parent = dir.fd();
    r.name = std::string(last);
  } else {
    r.owned = dir.resolve(path.substr(0, slash), O_PATH | O_DIRECTORY);
    r.parent = r.owned.get();
    r.name = std::string(last);
  }
  return r;
}

std::optional<FileType> listed_file_type(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR: return FileType::Directory;
    case DT_REG: return FileType::File;
    case DT_LNK: return FileType::Symlink;
    case DT_BLK: return FileType::BlockDevice;
    case DT_CHR: return FileType::CharDevice;
    case DT_FIFO: return FileType::Fifo;
    case DT_SOCK: return FileType::Socket;
    default: return std::nullopt;
  }
}

FileType Metadata::file_type() const {
  switch (st_.st_mode & S_IFMT) {
    case S_IFDIR: return FileType::Directory;
    case S_IFREG: return FileType::File;
    case S_IFLNK: return FileType::Symlink;
    case S_IFBLK: return FileType::BlockDevice;
    case S_IFCHR: return FileType::CharDevice;
    case S_IFIFO: return FileType::Fifo;
    case S_IFSOCK: return FileType::Socket;
    default: return FileType::Other;
  }
}

std::string DirEntry::file_name() const {
  if (!utf8::is_valid(name_)) throw Error::os(EILSEQ);
  return name_;
}

Dir Dir::open_ambient_dir(const std::string& path) {
  check_path_text(path);
  int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) throw Error::last_os();
  return Dir(OwnedFd(fd), Resolution::Beneath, path);
}

// The root itself is found by ordinary lookup; only paths resolved through the returned handle
// treat it as "/".
Dir Dir::open_root(const std::string& path) {
  Dir root = open_ambient_dir(path);
  root.resolution_ = Resolution::InRoot;
  return root;
}

OwnedFd Dir::resolve(std::string_view path, int flags, mode_t mode) const {
  return open_beneath(fd(), path, flags, mode, resolution_, shown_path_);
}

Dir Dir::below(OwnedFd fd, std::string_view path) const {
  return Dir(std::move(fd), Resolution::Beneath, shown_path_.empty() ? std::string() : joined(shown_path_, path));
}

Dir Dir::open_dir(std::string_view path) const { return below(resolve(path, O_RDONLY | O_DIRECTORY), path); }

// O_NOCTTY keeps a terminal device opened this way from becoming the process's controlling
// terminal.
OwnedFd Dir::open(std::string_view path) const { return resolve(path, O_RDONLY | O_NOCTTY); }

OwnedFd Dir::open_with(std::string_view path, int flags, mode_t mode) const {
  return resolve(path, flags | O_NOCTTY, mode);
}

Metadata Dir::metadata(std::string_view path) const {
  // O_PATH needs no read permission on the file and does not really open it, so a FIFO cannot
  // block here.
  OwnedFd f = resolve(path, O_PATH);
  struct stat st {};
  if (::fstat(f.get(), &st) < 0) throw Error::last_os();
  return Metadata(st);
}

Metadata Dir::symlink_metadata(std::string_view path) const {
  ResolvedParent r = resolve_parent(*this, path);
  struct stat st {};
  if (retry_eintr([&] { return ::fstatat(r.parent, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) < 0) {
    throw Error::last_os();
  }
  return Metadata(st);
}

bool Dir::is_dir(std::string_view path) const {
  try {
    return metadata(path).is_dir();
  } catch (const Error&) {
    return false;
  }
}

void Dir::create_dir(std::string_view path, mode_t mode) const {
  ResolvedParent r = resolve_parent(*this, path);
  if (retry_eintr([&] { return ::mkdirat(r.parent, r.name.c_str(), mode); }) < 0) {
    throw Error::last_os();
  }
}

// Tries the full path first and climbs only on ENOENT. With just "a" present, "a/b/c" fails, the
// recursion makes "a/b", and the second try makes "a/b/c".
void Dir::create_dir_all(std::string_view path, mode_t mode) const {
  // Also ends the recursion, since the parent of a single component is "".
  if (path.empty()) return;
  try {
    create_dir(path, mode);
    return;
  } catch (const Error& e) {
    if (e.os_code() != ENOENT) {
      // It existed already, or another process made it meanwhile.
      if (is_dir(path)) return;
      // Rethrows the error from create_dir; any error inside is_dir was already swallowed there.
      throw;
    }
  }
  // A parent is missing: make it first, then try again.
  std::string_view parent;
  if (!parent_of(path, &parent)) throw Error("failed to create whole tree");
  create_dir_all(parent, mode);
  try {
    create_dir(path, mode);
  } catch (const Error&) {
    if (is_dir(path)) return;
    throw;
  }
}

void Dir::remove_file(std::string_view path) const {
  ResolvedParent r = resolve_parent(*this, path);
  if (retry_eintr([&] { return ::unlinkat(r.parent, r.name.c_str(), 0); }) < 0) {
    throw Error::last_os();
  }
}

void Dir::rename(std::string_view from, const Dir& to_dir, std::string_view to) const {
  ResolvedParent a = resolve_parent(*this, from);
  ResolvedParent b = resolve_parent(to_dir, to);
  // An EXDEV here means two different mounts, not an escape, and is thrown as the plain system
  // error.
  if (retry_eintr([&] { return ::renameat(a.parent, a.name.c_str(), b.parent, b.name.c_str()); }) < 0) {
    throw Error::last_os();
  }
}

std::vector<DirEntry> Dir::read_dir(std::string_view path) const {
  // Even for "." this opens a new descriptor with its own read position, so each listing starts at
  // the first entry.
  OwnedFd d = resolve(path, O_RDONLY | O_DIRECTORY);
  DIR* stream = ::fdopendir(d.get());
  // On failure `d` still owns the descriptor and closes it; releasing it earlier would leak it,
  // and not releasing it after success would close it twice.
  if (!stream) throw Error::last_os();
  d.release();  // now the stream's
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    struct dirent* e = ::readdir(stream);
    if (!e) {
      // Saved first because closedir may overwrite errno.
      int err = errno;
      ::closedir(stream);
      if (err != 0) throw Error::os(err);
      return out;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    out.emplace_back(std::string(name), e->d_type);
  }
}

}  // namespace malven
