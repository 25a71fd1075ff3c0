// Holding off the termination signal: while at least one guard lives, a
// SIGTERM sent to the process runs an empty action and the process carries
// on. Taken with the state lock (so that SIGTERM cannot end an update
// between its two state writes) and around a file-system freeze (so that it
// cannot leave the file system frozen).
//
//   {
//     SignalTerminationGuard guard;   // throws the system's error
//     ...                             // SIGTERM does not end the process
//   }                                 // the disposition from before is back
//
// Guards nest; the first installs the empty action and the last one
// dropped restores the disposition that was in force before the first.
// SIGKILL is not affected.
#pragma once

namespace malven {

class SignalTerminationGuard {
 public:
  SignalTerminationGuard();
  ~SignalTerminationGuard();
  SignalTerminationGuard(SignalTerminationGuard&& other) noexcept;
  SignalTerminationGuard& operator=(SignalTerminationGuard&& other) noexcept;
  SignalTerminationGuard(const SignalTerminationGuard&) = delete;
  SignalTerminationGuard& operator=(const SignalTerminationGuard&) = delete;

  // How many guards are registered in this process (for tests and logs).
  static int active();

 private:
  void release() noexcept;
  bool registered_ = false;
};

}  // namespace malven
