// A small program that the multi-process tests of this folder drive: the
// state lock held by separate processes, tree application killed at random
// moments, freeze and thaw as a process of its own (for strace).
//
//   state_test_tool lock-increment ROOT   waits for end of input on stdin,
//                                         then adds 1 to ROOT/boot/counter
//                                         under the state lock
//   state_test_tool lock-hold ROOT        takes the lock, prints "locked",
//                                         waits for a line on stdin, drops
//                                         the lock, prints "released", then
//                                         waits for a signal
//   state_test_tool apply OLD NEW DEST [FIFO...]
//                                         applies the difference from the
//                                         tree of OLD to the tree of NEW
//                                         (read from NEW) onto DEST; prints
//                                         "applying" just before. Each FIFO
//                                         path is first replaced by a FIFO
//                                         (a file swapped after the trees
//                                         were listed), watched by a
//                                         FifoReleaser while applying
//   state_test_tool tree DIR              prints the file tree of DIR as JSON
//   state_test_tool freeze DIR            one freeze and thaw cycle of DIR's
//                                         file system
//
// FAILPOINTS is honoured. Errors are printed as "error: <chain>", exit 1.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "support/os/dir_ext.hpp"
#include "state/apply_diff.hpp"
#include "state/file_tree_json.hpp"
#include "state/freeze_thaw.hpp"
#include "state/state_file.hpp"
#include "support/failpoints.hpp"
#include "support/os/fifo_releaser.hpp"

namespace {

using namespace malven;

void wait_for_end_of_input() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

void lock_increment(const std::string& root) {
  wait_for_end_of_input();
  const StateLockGuard guard = SavedState::acquire_write_lock(Dir::open_ambient_dir(root));
  const std::string counter = root + "/boot/counter";
  long value = 0;
  std::ifstream(counter) >> value;
  // Widen the window in which a second holder would lose an update.
  ::usleep(2000);
  std::ofstream(counter, std::ios::trunc) << value + 1;
}

void lock_hold(const std::string& root) {
  {
    const StateLockGuard guard = SavedState::acquire_write_lock(Dir::open_ambient_dir(root));
    std::cout << "locked" << std::endl;
    std::string line;
    std::getline(std::cin, line);
  }
  std::cout << "released" << std::endl;
  for (;;) ::pause();
}

void apply(const std::string& old_dir, const std::string& new_dir, const std::string& dest,
           const std::vector<std::string>& fifos) {
  const Dir src = Dir::open_ambient_dir(new_dir);
  const FileTreeDiff diff = FileTree::new_from_dir(Dir::open_ambient_dir(old_dir)).diff(FileTree::new_from_dir(src));
  const Dir target = Dir::open_ambient_dir(dest);
  for (const std::string& fifo : fifos) {
    if ((::unlink(fifo.c_str()) != 0 && errno != ENOENT) || ::mkfifo(fifo.c_str(), 0600) != 0) {
      throw Error::last_os().context("making FIFO " + fifo);
    }
  }
  const FifoReleaser releaser(fifos);
  std::cout << "applying " << diff.display() << std::endl;
  filetree::apply_diff(src, target, diff);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  try {
    configure_failpoints_from_env();
    if (verb == "lock-increment" && argc == 3) {
      lock_increment(argv[2]);
    } else if (verb == "lock-hold" && argc == 3) {
      lock_hold(argv[2]);
    } else if (verb == "apply" && argc >= 5) {
      apply(argv[2], argv[3], argv[4], std::vector<std::string>(argv + 5, argv + argc));
    } else if (verb == "tree" && argc == 3) {
      std::cout << json::to_compact(file_tree_to_json(FileTree::new_from_dir(Dir::open_ambient_dir(argv[2]))))
                << std::endl;
    } else if (verb == "freeze" && argc == 3) {
      freezethaw::fsfreeze_thaw_cycle(reopen_as_ownedfd(Dir::open_ambient_dir(argv[2])));
    } else {
      std::cerr << "usage: state_test_tool lock-increment|lock-hold ROOT | apply OLD NEW DEST [FIFO...] | tree DIR | "
                   "freeze DIR\n";
      return 2;
    }
  } catch (const Error& e) {
    std::cerr << "error: " << e.full() << std::endl;
    return 1;
  }
  return 0;
}
