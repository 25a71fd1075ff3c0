#include "support/os/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "support/error.hpp"
#include "support/os/retry_eintr.hpp"
#include "support/quoting.hpp"

namespace malven {
namespace {

// Opens the path with the given flags; the two forms differ only in how
// the path is resolved (beneath a handle, or as the running system names
// it).
using Opener = std::function<OwnedFd(int flags)>;

std::string_view kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFLNK: return "a symbolic link";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    default: return "of an unknown kind";
  }
}

Error too_large(std::string_view shown_path, std::uint64_t limit) {
  return Error(fmt::format("{} is larger than {} bytes", quote(shown_path), limit));
}

// What the file must be, checked on each descriptor's status.
Metadata checked_status(int fd, std::string_view shown_path, std::uint64_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) < 0) throw Error::last_os();
  if (S_ISDIR(st.st_mode)) throw Error::os(EISDIR);
  if (!S_ISREG(st.st_mode))
    throw Error(fmt::format("{} is {}, not a regular file", quote(shown_path), kind_of(st.st_mode)));
  if (static_cast<std::uint64_t>(st.st_size) > limit) throw too_large(shown_path, limit);
  return Metadata(st);
}

std::pair<OwnedFd, Metadata> open_checked(const Opener& open, std::string_view shown_path, const FileRules& rules) {
  const int nofollow = rules.final_link == FinalLink::Refuse ? O_NOFOLLOW : 0;
  // A path-only descriptor opens nothing: a FIFO does not wait for a
  // writer, a device's driver is not called. With O_NOFOLLOW it stands
  // for a final link itself, which the check then refuses.
  (void)checked_status(open(O_PATH | nofollow).get(), shown_path, rules.limit);
  // Opened for reading only now. Something swapped in meanwhile is
  // refused by the same check: a FIFO does not block the opening, a
  // terminal does not become the controlling one, a new final link fails
  // to open (ELOOP).
  OwnedFd file = open(O_RDONLY | O_NONBLOCK | O_NOCTTY | nofollow);
  const Metadata status = checked_status(file.get(), shown_path, rules.limit);
  // Reads of a regular file then block as usual.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) throw Error::last_os();
  return {std::move(file), status};
}

Opener beneath(const Dir& dir, std::string_view path) {
  return [&dir, path](int flags) { return dir.resolve(path, flags); };
}

}  // namespace

RegularFile RegularFile::open(const Dir& dir, std::string_view path, const FileRules& rules) {
  auto [file, status] = open_checked(beneath(dir, path), path, rules);
  return RegularFile(std::move(file), status, std::string(path), rules.limit);
}

std::optional<RegularFile> RegularFile::open_optional(const Dir& dir, std::string_view path, const FileRules& rules) {
  try {
    return open(dir, path, rules);
  } catch (const Error& e) {
    if (e.os_code() == ENOENT) return std::nullopt;
    throw;
  }
}

RegularFile RegularFile::open_plain(const std::string& path, const FileRules& rules) {
  if (path.find('\0') != std::string::npos) {
    throw Error::os_with_message(EINVAL, "file name contained an unexpected NUL byte");
  }
  const Opener plain = [&path](int flags) {
    const int fd = retry_eintr([&] { return ::openat(AT_FDCWD, path.c_str(), flags | O_CLOEXEC); });
    if (fd < 0) throw Error::last_os();
    return OwnedFd(fd);
  };
  auto [file, status] = open_checked(plain, path, rules);
  return RegularFile(std::move(file), status, path, rules.limit);
}

std::string RegularFile::read_all() {
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min(metadata_.len(), limit_)));
  char buffer[1 << 16];
  for (;;) {
    // Never more than one byte past the bound: enough to tell that the
    // file is larger, never enough to matter.
    const std::uint64_t room = limit_ - out.size() + 1;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, room));
    const ssize_t n = retry_eintr([&] { return ::read(file_.get(), buffer, want); });
    if (n < 0) throw Error::last_os();
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > limit_) throw too_large(shown_path_, limit_);
  }
}

OwnedFd open_regular_for_writing(const Dir& dir, std::string_view path, mode_t mode) {
  constexpr std::uint64_t kAnySize = std::numeric_limits<std::uint64_t>::max();
  try {
    (void)checked_status(open_beneath(dir.fd(), path, O_PATH | O_NOFOLLOW).get(), path, kAnySize);
  } catch (const Error& e) {
    if (e.os_code() != ENOENT) throw;
  }
  // Emptied only once it is known to be a regular file: truncating what
  // was swapped in meanwhile could act on a device.
  OwnedFd file = open_beneath(dir.fd(), path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, mode);
  (void)checked_status(file.get(), path, kAnySize);
  if (::ftruncate(file.get(), 0) < 0) throw Error::last_os();
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) throw Error::last_os();
  return file;
}

std::string read_regular_file(const Dir& dir, std::string_view path, const FileRules& rules) {
  return RegularFile::open(dir, path, rules).read_all();
}

std::optional<std::string> read_regular_file_optional(const Dir& dir, std::string_view path, const FileRules& rules) {
  std::optional<RegularFile> file = RegularFile::open_optional(dir, path, rules);
  if (!file) return std::nullopt;
  return file->read_all();
}

std::string read_regular_file_plain(const std::string& path, const FileRules& rules) {
  return RegularFile::open_plain(path, rules).read_all();
}

}  // namespace malven
