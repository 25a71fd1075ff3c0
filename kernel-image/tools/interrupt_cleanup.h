// What a build leaves behind when SIGINT or SIGTERM ends it: nothing. The
// program registers its temporary folders and files while they exist; the
// handler removes them with async-signal-safe calls only and ends the
// program by the same signal. While a child writes into a registered
// folder the signals wait (SignalsHeld), so nothing lands there after the
// handler emptied it.
#pragma once

#include <signal.h>

#include <string>

namespace kimage {

// Installs the handler for SIGINT and SIGTERM (once per program).
void install_interrupt_cleanup();

// A registration lasts as long as the object. A folder is removed with
// the files in it (it holds no sub-folders).
class InterruptCleanup {
 public:
  enum class Kind { file, folder };
  InterruptCleanup(const std::string& path, Kind kind);
  ~InterruptCleanup();
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;

 private:
  int slot_ = -1;
};

// Holds SIGINT and SIGTERM back for its lifetime; a signal that came
// meanwhile is handled when it ends.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

}  // namespace kimage
