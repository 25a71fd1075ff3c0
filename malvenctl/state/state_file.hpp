// The state file and its lock, relative to the root of the system being
// maintained:
//
//   boot/malvend-state.json   the SavedState, compact JSON, mode 0644,
//                             replaced atomically
//   run/malvend-lock          empty; carries the exclusive lock of writers
//
//   auto state = SavedState::load_from_disk("/");        // none: no file yet
//   StateLockGuard guard = SavedState::acquire_write_lock(Dir::open_ambient_dir("/"));
//   guard.update_state(new_state);                       // SIGTERM held off
//   // the guard going out of scope releases the lock
//
// Only writers lock; readers may see the old or the new file, never a mix.
#pragma once

#include <optional>
#include <string_view>

#include "support/os/dir.hpp"
#include "support/os/owned_fd.hpp"
#include "state/saved_state.hpp"
#include "state/termination_guard.hpp"

namespace malven {

inline constexpr std::string_view kStateFileName = "malvend-state.json";
inline constexpr std::string_view kStateDir = "boot";
inline constexpr std::string_view kLockFilePath = "run/malvend-lock";

// The held state lock (or, made by `unlocked`, only the root), through
// which the state file is written. Dropping it closes the root handle,
// removes the termination guard and then closes the lock file, which
// releases the lock.
class StateLockGuard {
 public:
  // A guard that holds neither the lock nor the termination guard: writes
  // the state of a root being installed.
  static StateLockGuard unlocked(Dir sysroot);

  // Replaces boot/malvend-state.json below the root with `state` (0644,
  // atomic). Does not check that the lock is held.
  void update_state(const SavedState& state) const;

  bool holds_lock() const { return lock_file_.has_value(); }

  StateLockGuard(StateLockGuard&&) noexcept = default;
  StateLockGuard& operator=(StateLockGuard&&) noexcept = default;
  ~StateLockGuard() = default;

 private:
  friend struct SavedState;
  StateLockGuard(Dir sysroot, std::optional<SignalTerminationGuard> termination_guard, std::optional<OwnedFd> lock_file)
      : lock_file_(std::move(lock_file)),
        termination_guard_(std::move(termination_guard)),
        sysroot_(std::move(sysroot)) {}

  // Members are destroyed in the reverse of this order: the root handle
  // first, the termination guard next, the lock file last.
  std::optional<OwnedFd> lock_file_;
  std::optional<SignalTerminationGuard> termination_guard_;
  Dir sysroot_;
};

}  // namespace malven
