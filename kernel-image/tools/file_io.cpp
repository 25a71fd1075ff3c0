/*
 * Reads files under a size bound and replaces output files in one step. The readers open through
 * open_regular() and hand the descriptor to read_from(), which closes it. Writing fills a
 * temporary file, sets its mode, syncs and closes it, and only then renames it over the target, so
 * a failure before the rename leaves the old file as it was.
 */
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>

#include "interrupt_cleanup.h"

namespace kimage {
namespace {

// Reads errno, so callers build the message before close() or unlink(), either of which may change
// it.
std::string failure(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

namespace {

// Opens a regular file for reading; refuses anything else before a byte is
// read. Without O_NONBLOCK, opening a FIFO would wait for a writer.
int open_regular(const std::string& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw FileError(failure("cannot open", path));
  // Examining the open descriptor, not the path, means the file checked is the file read.
  if (::fstat(fd, &st) != 0) {
    std::string message = failure("cannot examine", path);
    ::close(fd);
    throw FileError(message);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw FileError("cannot read " + path + ": not a regular file");
  }
  return fd;
}

// Reads up to limit bytes; more is an error when refuse_more is set.
std::vector<uint8_t> read_from(int fd, const std::string& path, uint64_t limit, bool refuse_more) {
  std::vector<uint8_t> bytes;
  uint8_t buffer[1 << 16];
  for (;;) {
    // When a longer file is an error, whole buffers are requested so that the excess shows;
    // otherwise the request shrinks to what is left. For a limit of 100000 that is 65536, then
    // 34464, then 0, which ends the loop.
    const uint64_t room = refuse_more ? sizeof buffer : std::min<uint64_t>(sizeof buffer, limit - bytes.size());
    if (room == 0) break;
    ssize_t n = ::read(fd, buffer, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string message = failure("cannot read", path);
      ::close(fd);
      throw FileError(message);
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<uint64_t>(n) > limit) {
      ::close(fd);
      throw FileError("cannot read " + path + ": it grows beyond " + std::to_string(limit) + " bytes");
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::vector<uint8_t> read_whole_file(const std::string& path, uint64_t limit) {
  struct stat st {};
  int fd = open_regular(path, st);
  // Refuses early by the reported size; read_from() checks again because the file may grow while
  // it is read.
  if (static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    throw FileError("cannot read " + path + ": " + std::to_string(st.st_size) + " bytes, more than " +
                    std::to_string(limit));
  }
  return read_from(fd, path, limit, true);
}

std::vector<uint8_t> read_file_start(const std::string& path, uint64_t count, uint64_t& file_size) {
  struct stat st {};
  int fd = open_regular(path, st);
  file_size = static_cast<uint64_t>(st.st_size);
  return read_from(fd, path, count, false);
}

void write_file_atomically(const std::string& path, std::span<const uint8_t> bytes,
                           const std::vector<std::string>& inputs) {
  // The rename would replace whatever the path names: only a regular file
  // that none of the inputs is may be replaced.
  mode_t mode = 0644;
  struct stat target {};
  // lstat() does not follow a link, so a symbolic link is seen as one.
  if (::lstat(path.c_str(), &target) == 0) {
    if (S_ISLNK(target.st_mode)) throw FileError("refusing to write " + path + ": it is a symbolic link");
    if (!S_ISREG(target.st_mode)) throw FileError("refusing to write " + path + ": it is not a regular file");
    for (const std::string& input : inputs) {
      struct stat source {};
      // Device and inode identify a file under any name, hard links included. An input that cannot
      // be examined is passed over.
      if (::stat(input.c_str(), &source) == 0 && source.st_dev == target.st_dev && source.st_ino == target.st_ino)
        throw FileError("refusing to write " + path + ": it is the input " + input);
    }
    mode = target.st_mode & 07777;
  } else if (errno != ENOENT) {
    throw FileError(failure("cannot examine", path));
  }
  // Beside the target, to stay on the same file system, which rename() needs.
  std::string temporary = path + ".tmp-XXXXXX";
  // Declared outside the block, so the registration outlasts the held signals.
  std::optional<InterruptCleanup> cleanup;
  int fd = -1;
  {
    // Created and registered with no interrupt in between.
    SignalsHeld held;
    fd = ::mkstemp(temporary.data());
    if (fd >= 0) cleanup.emplace(temporary, InterruptCleanup::Kind::file);
  }
  if (fd < 0) throw FileError(failure("cannot create a temporary file for", path));
  auto fail = [&](const std::string& what) {
    std::string message = failure(what, path);
    ::close(fd);
    ::unlink(temporary.c_str());
    throw FileError(message);
  };
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write");
    done += static_cast<size_t>(n);
  }
  // mkstemp() creates the file with mode 0600; fchmod() sets the wanted mode regardless of the
  // umask.
  if (::fchmod(fd, mode) != 0) fail("cannot set the mode of");
  // Synced before the rename, so that a crash does not leave the final name on unwritten data.
  if (::fsync(fd) != 0) fail("cannot sync");
  // Not handled through fail(), which would close the descriptor a second time.
  if (::close(fd) != 0) {
    fd = -1;
    std::string message = failure("cannot close", path);
    ::unlink(temporary.c_str());
    throw FileError(message);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    std::string message = failure("cannot rename a temporary file to", path);
    ::unlink(temporary.c_str());
    throw FileError(message);
  }
  int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Syncing the directory makes the rename itself durable. The new file is already in place, so a
  // failure here is not reported.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace kimage
