// A walk over a directory tree that goes on past what it cannot read: a
// directory that does not open or list, or an entry whose type cannot be
// learnt, is passed over with everything below it, and the walk continues
// with the next entry. Symbolic links are never followed.
//
//   walk_tree(Dir::open_ambient_dir("/usr/lib/efi"), 3, [&](const WalkEntry& e) {
//     if (e.depth == 3 && e.type == FileType::Directory) ...   // "shim/15.8/EFI"
//   });
#pragma once

#include <functional>
#include <string>

#include "support/os/dir.hpp"

namespace malven {

// One entry met by walk_tree.
struct WalkEntry {
  // Relative to the walk's start, raw bytes: "a/b/c".
  const std::string& path;
  // 1 for the start's own entries, 2 for theirs, and so on.
  int depth;
  // As the entry itself is (a symbolic link is a Symlink).
  FileType type;
};

// Visits the entries below `start`, depth first and each directory before
// what it holds, in the order the directories list them, down to
// `max_depth` levels (0: no limit). The walk holds one open descriptor per
// level: where the process runs out of descriptors, the deeper directories
// count as unreadable like any other failure. A directory whose listing
// fails part way keeps the entries read before the failure.
void walk_tree(const Dir& start, int max_depth, const std::function<void(const WalkEntry&)>& visit);

}  // namespace malven
