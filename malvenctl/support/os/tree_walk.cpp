#include "support/os/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <optional>
#include <vector>

#include "support/os/retry_eintr.hpp"

namespace malven {
namespace {

// The listing of a directory; none when it cannot be read.
std::optional<std::vector<DirEntry>> listing(const Dir& dir) {
  try {
    return dir.read_dir(".");
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The type of a listed entry without following it; none when the listing
// does not say and the file system cannot be asked.
std::optional<FileType> type_of(const Dir& dir, const DirEntry& entry) {
  switch (entry.d_type()) {
    case DT_DIR: return FileType::Directory;
    case DT_REG: return FileType::File;
    case DT_LNK: return FileType::Symlink;
    case DT_BLK: return FileType::BlockDevice;
    case DT_CHR: return FileType::CharDevice;
    case DT_FIFO: return FileType::Fifo;
    case DT_SOCK: return FileType::Socket;
    default: break;
  }
  struct stat st {};
  if (retry_eintr([&] { return ::fstatat(dir.fd(), entry.raw_name().c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return std::nullopt;
  }
  return Metadata(st).file_type();
}

// A subdirectory named by one listed entry, never through a symbolic link
// (the entry may have been replaced since it was listed); none when it
// cannot be opened.
std::optional<Dir> open_subdir(const Dir& dir, const std::string& name) {
  try {
    return Dir(dir.open_with(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  } catch (const Error&) {
    return std::nullopt;
  }
}

struct Level {
  Dir dir;
  std::vector<DirEntry> entries;
  size_t next = 0;
  size_t prefix = 0;  // length of the path up to this directory's entries
};

}  // namespace

void walk_tree(const Dir& start, int max_depth, const std::function<void(const WalkEntry&)>& visit) {
  std::optional<std::vector<DirEntry>> top = listing(start);
  if (!top) return;
  // Iterative, with one path buffer: a deep tree costs memory in proportion
  // to its depth, not to the square of it, and no stack.
  std::vector<Level> levels;
  levels.push_back(Level{start.try_clone(), std::move(*top)});
  std::string path;
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.entries.size()) {
      levels.pop_back();
      continue;
    }
    const DirEntry& entry = level.entries[level.next++];
    const int depth = static_cast<int>(levels.size());
    path.resize(level.prefix);
    path += entry.raw_name();
    const std::optional<FileType> type = type_of(level.dir, entry);
    if (!type) continue;
    visit(WalkEntry{path, depth, *type});
    if (*type != FileType::Directory || (max_depth > 0 && depth >= max_depth)) continue;
    std::optional<Dir> sub = open_subdir(level.dir, entry.raw_name());
    if (!sub) continue;
    std::optional<std::vector<DirEntry>> entries = listing(*sub);
    if (!entries) continue;
    const size_t prefix = path.size() + 1;
    path += '/';
    // `level` is not used past this point: the push may move it.
    levels.push_back(Level{std::move(*sub), std::move(*entries), 0, prefix});
  }
}

}  // namespace malven
