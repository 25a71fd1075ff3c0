#include "support/os/dir_ext.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "support/os/retry_eintr.hpp"
#include "support/os/write_all.hpp"
#include "support/quoting.hpp"

namespace malven {
namespace {

// The components of a relative or absolute path:
// empty components and "." (except a leading one) are dropped.
struct PathParts {
  bool absolute = false;
  std::vector<std::string_view> components;
};

PathParts split_path(std::string_view path) {
  PathParts parts;
  parts.absolute = !path.empty() && path.front() == '/';
  size_t start = 0;
  for (size_t index = 0; start <= path.size(); ++index) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view c = path.substr(start, slash - start);
    start = slash + 1;
    if (c.empty()) continue;
    // "." counts only as the very first component of a relative path.
    if (c == "." && !(index == 0 && !parts.absolute)) continue;
    parts.components.push_back(c);
  }
  return parts;
}

std::string random_suffix() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness is checked by O_EXCL / EEXIST anyway.
    for (auto& b : bytes) b = static_cast<unsigned char>(::rand());
  }
  std::string out;
  for (unsigned char b : bytes) out += alphabet[b % (sizeof alphabet - 1)];
  return out;
}

// A temporary file inside one directory: unnamed where the file system
// allows it (nothing to clean up if the process dies), otherwise under a
// random hidden name that is removed again unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(const Dir& dir) : dir_(dir) {
    int fd = retry_eintr([&] { return ::openat(dir_.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); });
    if (fd >= 0) {
      fd_.reset(fd);
      return;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw Error::last_os();
    for (;;) {
      std::string name = ".tmp" + random_suffix();
      fd = retry_eintr([&] {
        return ::openat(dir_.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      });
      if (fd >= 0) {
        fd_.reset(fd);
        name_ = std::move(name);
        return;
      }
      if (errno != EEXIST) throw Error::last_os();
    }
  }

  ~TempFile() {
    fd_.reset();
    if (!name_.empty()) ::unlinkat(dir_.fd(), name_.c_str(), 0);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_.get(); }

  // Puts the file in place of `target` in one step.
  void replace(const std::string& target) {
    if (name_.empty()) link_unnamed();
    if (retry_eintr([&] { return ::renameat(dir_.fd(), name_.c_str(), dir_.fd(), target.c_str()); }) < 0) {
      throw Error::last_os();
    }
    name_.clear();  // it is the target now
  }

 private:
  // Gives the unnamed file a random name, through its descriptor, or through
  // its /proc/self/fd path where that needs fewer privileges.
  void link_unnamed() {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd_.get());
    for (;;) {
      std::string name = ".tmp" + random_suffix();
      int r = retry_eintr([&] { return ::linkat(fd_.get(), "", dir_.fd(), name.c_str(), AT_EMPTY_PATH); });
      if (r < 0 && (errno == EPERM || errno == ENOENT)) {
        r = retry_eintr(
            [&] { return ::linkat(AT_FDCWD, proc_path.c_str(), dir_.fd(), name.c_str(), AT_SYMLINK_FOLLOW); });
      }
      if (r == 0) {
        name_ = std::move(name);
        return;
      }
      if (errno != EEXIST) throw Error::last_os();
    }
  }

  const Dir& dir_;
  OwnedFd fd_;
  std::string name_;  // empty while unnamed
};

template <class T, class F>
std::optional<T> none_if_not_found(F&& op) {
  try {
    return op();
  } catch (const Error& e) {
    if (e.os_code() == ENOENT) return std::nullopt;
    throw;
  }
}

// Empties the open directory `fd` (taken over), depth first, without
// following symbolic links.
void empty_dir(OwnedFd fd) {
  DIR* stream = ::fdopendir(fd.get());
  if (!stream) throw Error::last_os();
  const int dfd = fd.release();  // now the stream's
  struct Closer {
    DIR* s;
    ~Closer() { ::closedir(s); }
  } closer{stream};
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(stream);
    if (!e) {
      if (errno != 0) throw Error::last_os();
      return;
    }
    const std::string name(e->d_name);
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) throw Error::last_os();
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      const int sub =
          retry_eintr([&] { return ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
      if (sub < 0) throw Error::last_os();
      empty_dir(OwnedFd(sub));
    }
    if (::unlinkat(dfd, name.c_str(), is_dir ? AT_REMOVEDIR : 0) < 0) throw Error::last_os();
  }
}

}  // namespace

std::optional<OwnedFd> open_optional(const Dir& dir, std::string_view path) {
  return none_if_not_found<OwnedFd>([&] { return dir.open(path); });
}

std::optional<Dir> open_dir_optional(const Dir& dir, std::string_view path) {
  return none_if_not_found<Dir>([&] { return dir.open_dir(path); });
}

bool remove_file_optional(const Dir& dir, std::string_view path) {
  return none_if_not_found<bool>([&] {
           dir.remove_file(path);
           return true;
         })
      .value_or(false);
}

std::optional<Metadata> symlink_metadata_optional(const Dir& dir, std::string_view path) {
  return none_if_not_found<Metadata>([&] { return dir.symlink_metadata(path); });
}

void remove_dir_all(const Dir& dir, std::string_view path) {
  ResolvedParent r = resolve_parent(dir, path);
  if (r.name == ".") throw Error::os_with_message(EINVAL, "Not a file name");
  const int fd =
      retry_eintr([&] { return ::openat(r.parent, r.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) throw Error::os(errno == ELOOP ? ENOTDIR : errno);
  empty_dir(OwnedFd(fd));
  if (::unlinkat(r.parent, r.name.c_str(), AT_REMOVEDIR) < 0) throw Error::last_os();
}

void rename_exchange(const Dir& dir, std::string_view a, std::string_view b) {
  ResolvedParent ra = resolve_parent(dir, a);
  ResolvedParent rb = resolve_parent(dir, b);
  if (retry_eintr(
          [&] { return ::renameat2(ra.parent, ra.name.c_str(), rb.parent, rb.name.c_str(), RENAME_EXCHANGE); }) < 0) {
    throw Error::last_os();
  }
}

OwnedFd reopen_as_ownedfd(const Dir& dir) {
  int fd = retry_eintr([&] { return ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) throw Error::last_os();
  return OwnedFd(fd);
}

void require_writable(const Dir& dir, std::string_view shown) {
  // The kernel's own answer for a write into the directory: it knows
  // read-only mounts (also read-only bind mounts), the immutable flag and
  // the permission bits.
  if (::faccessat(dir.fd(), ".", W_OK, 0) != 0) {
    throw Error::last_os().context(fmt::format("{} is not writable", quote(shown)));
  }
}

SubdirOf subdir_of(const Dir& dir, std::string_view path) {
  PathParts parts = split_path(path);
  if (parts.components.empty() || parts.components.back() == ".." || parts.components.back() == ".") {
    throw Error::os_with_message(EINVAL, "Not a file name");
  }
  std::string name(parts.components.back());
  parts.components.pop_back();
  if (parts.components.empty() && !parts.absolute) return SubdirOf(&dir, std::nullopt, name);
  std::string parent = parts.absolute ? "/" : "";
  for (size_t i = 0; i < parts.components.size(); ++i) {
    if (i) parent += '/';
    parent += parts.components[i];
  }
  return SubdirOf(nullptr, dir.open_dir(parent), name);
}

void atomic_write_with_perms(const Dir& dir, std::string_view path, std::string_view contents, mode_t permissions) {
  SubdirOf target = subdir_of(dir, path);
  const Dir& parent = target.parent();
  {
    TempFile tmp(parent);
    // 0600 whatever the creation mask did, before any byte is written.
    if (::fchmod(tmp.fd(), 0600) < 0) throw Error::last_os();
    write_all(tmp.fd(), contents);
    // An explicit mode change: the creation mask does not apply.
    if (::fchmod(tmp.fd(), permissions) < 0) throw Error::last_os();
    if (retry_eintr([&] { return ::fsync(tmp.fd()); }) < 0) throw Error::last_os();
    tmp.replace(target.name());
  }
  // Make the rename itself durable.
  OwnedFd d = reopen_as_ownedfd(parent);
  if (retry_eintr([&] { return ::fsync(d.get()); }) < 0) throw Error::last_os();
}

std::string read_link(const Dir& dir, std::string_view path) {
  ResolvedParent r = resolve_parent(dir, path);
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(r.parent, r.name.c_str(), target.data(), target.size());
    if (n < 0) throw Error::last_os();
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  if (!target.empty() && target.front() == '/') throw escape_error(dir.shown_path(), path);
  return target;
}

Command& cwd_dir(Command& cmd, OwnedFd dir) { return cmd.cwd_fd(std::move(dir)); }

}  // namespace malven
