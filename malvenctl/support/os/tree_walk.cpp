#include "support/os/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "support/os/retry_eintr.hpp"

namespace malven {
namespace {

// Failures here are expected and passed over, so they are plain return
// values rather than errors: nothing is built for a directory that does
// not open, even when the process has no descriptor left.

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, CloseDir>;

// A listing of the directory `name` below `parent`, never reached through
// a symbolic link (the entry may have been replaced since it was listed);
// null when it cannot be opened.
DirStream open_listing(int parent, const char* name) {
  const int fd = retry_eintr([&] { return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (!d) ::close(fd);
  return DirStream(d);
}

// The next entry other than "." and ".."; null at the end of the listing
// and where reading it fails.
const dirent* next_entry(DIR* d) {
  for (;;) {
    const dirent* e = ::readdir(d);
    if (!e) return nullptr;
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") return e;
  }
}

// The type of a listed entry without following it; none when the listing
// does not say and the file system cannot be asked.
std::optional<FileType> type_of(DIR* d, const dirent& entry) {
  if (const std::optional<FileType> listed = listed_file_type(entry.d_type)) return listed;
  struct stat st {};
  if (retry_eintr([&] { return ::fstatat(::dirfd(d), entry.d_name, &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return std::nullopt;
  }
  return Metadata(st).file_type();
}

struct Level {
  DirStream listing;
  size_t prefix;  // length of the path up to this directory's entries
};

}  // namespace

void walk_tree(const Dir& start, int max_depth, const std::function<void(const WalkEntry&)>& visit) {
  DirStream top = open_listing(start.fd(), ".");
  if (!top) return;
  // Iterative, with one path buffer: a deep tree costs memory in proportion
  // to its depth, not to the square of it, and no stack.
  std::vector<Level> levels;
  levels.push_back(Level{std::move(top), 0});
  std::string path;
  while (!levels.empty()) {
    DIR* d = levels.back().listing.get();
    const dirent* entry = next_entry(d);
    if (!entry) {
      levels.pop_back();
      continue;
    }
    const int depth = static_cast<int>(levels.size());
    path.resize(levels.back().prefix);
    path += entry->d_name;
    const std::optional<FileType> type = type_of(d, *entry);
    if (!type) continue;
    visit(WalkEntry{path, depth, *type});
    if (*type != FileType::Directory || (max_depth > 0 && depth >= max_depth)) continue;
    DirStream sub = open_listing(::dirfd(d), entry->d_name);
    if (!sub) continue;
    path += '/';
    levels.push_back(Level{std::move(sub), path.size()});
  }
}

}  // namespace malven
