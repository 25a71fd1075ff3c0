#include "state/state_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "support/os/dir_ext.hpp"
#include "support/os/regular_file.hpp"
#include "support/os/retry_eintr.hpp"
#include "support/json_value.hpp"
#include "support/utf8.hpp"

namespace malven {
namespace {

// Creates the lock file where it is missing, in place: a concurrent
// creator makes the same file, never a second one, so every writer locks
// the same inode. An existing lock file is never replaced.
void ensure_lock_file(const Dir& root) {
  if (symlink_metadata_optional(root, kLockFilePath)) return;
  OwnedFd created;
  try {
    created = root.open_with(kLockFilePath, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  } catch (const Error& e) {
    if (e.os_code() == EEXIST) return;  // another writer made it meanwhile
    throw;
  }
  // 0644 whatever the creation mask did.
  if (::fchmod(created.get(), 0644) < 0) throw Error::last_os();
}

void flock_exclusive(int fd) {
  if (retry_eintr([&] { return ::flock(fd, LOCK_EX); }) < 0) throw Error::last_os();
}

}  // namespace

std::optional<SavedState> SavedState::load_from_disk(const std::string& root) {
  return with_context("Loading saved state", [&]() -> std::optional<SavedState> {
    const Dir sysroot = with_context_fn([&] { return fmt::format("opening sysroot '{}'", root); },
                                        [&] { return Dir::open_root(root); });
    const std::string path = std::string(kStateDir) + "/" + std::string(kStateFileName);
    const std::optional<std::string> text = read_regular_file_optional(sysroot, path, file_rules::kStateFile);
    if (!text) return std::nullopt;
    if (!utf8::is_valid(*text)) throw Error("stream did not contain valid UTF-8");
    try {
      return parse_saved_state(*text);
    } catch (const Error& current) {
      // A file in the layout of earlier releases; if it does not have that
      // layout's shape, or is not one after all, the error of the current
      // layout is the one that counts. A current file with one bad field
      // must not lose what only the current layout holds.
      try {
        if (!has_saved_state01_shape(json::parse(*text))) throw current;
        return parse_saved_state01(*text).upconvert();
      } catch (const Error&) {
        throw current;
      }
    }
  });
}

StateLockGuard SavedState::acquire_write_lock(Dir root) {
  with_context("Creating lock file", [&] { ensure_lock_file(root); });
  OwnedFd lock = with_context("Opening lock file", [&] { return root.open(kLockFilePath); });
  with_context("Acquiring lock", [&] { flock_exclusive(lock.get()); });
  SignalTerminationGuard termination;
  return StateLockGuard(std::move(root), std::move(termination), std::move(lock));
}

StateLockGuard StateLockGuard::unlocked(Dir sysroot) {
  return StateLockGuard(std::move(sysroot), std::nullopt, std::nullopt);
}

void StateLockGuard::update_state(const SavedState& state) const {
  const Dir boot = sysroot_.open_dir(kStateDir);
  const std::string bytes = saved_state_to_compact(state);
  with_context("Writing state file", [&] { atomic_write_with_perms(boot, kStateFileName, bytes, 0644); });
}

}  // namespace malven
