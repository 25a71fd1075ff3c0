/*
 * Counts registered guards process-wide and changes the SIGTERM disposition only at the edges of
 * that count: going from 0 to 1 saves the old one and installs the empty handler, going from 1 to
 * 0 puts it back. One mutex covers the count and the saved disposition, so the two change
 * together. The destructor and move assignment both give up a registration through release().
 */
#include "state/termination_guard.hpp"

#include <signal.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "support/error.hpp"

namespace malven {
namespace {

std::mutex registry_mutex;
int registrations = 0;
struct sigaction before_first {};

void ignore_termination(int) {}

}  // namespace

SignalTerminationGuard::SignalTerminationGuard() {
  std::lock_guard<std::mutex> lock(registry_mutex);
  if (registrations == 0) {
    struct sigaction action {};
    action.sa_handler = ignore_termination;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls resume: a held-off signal must not turn
    // into a failed read or wait.
    action.sa_flags = SA_RESTART;
    struct sigaction old {};
    // Throwing before the count goes up leaves it at 0, so the next guard tries the installation
    // again.
    if (::sigaction(SIGTERM, &action, &old) < 0) throw Error::last_os();
    before_first = old;
  }
  ++registrations;
  registered_ = true;
}

SignalTerminationGuard::~SignalTerminationGuard() { release(); }

// The registration changes hands and the count stays as it is; the moved-from guard's release()
// then does nothing.
SignalTerminationGuard::SignalTerminationGuard(SignalTerminationGuard&& other) noexcept
    : registered_(std::exchange(other.registered_, false)) {}

SignalTerminationGuard& SignalTerminationGuard::operator=(SignalTerminationGuard&& other) noexcept {
  if (this != &other) {
    release();
    registered_ = std::exchange(other.registered_, false);
  }
  return *this;
}

void SignalTerminationGuard::release() noexcept {
  if (!registered_) return;
  registered_ = false;
  std::lock_guard<std::mutex> lock(registry_mutex);
  if (--registrations == 0) ::sigaction(SIGTERM, &before_first, nullptr);
}

int SignalTerminationGuard::active() {
  std::lock_guard<std::mutex> lock(registry_mutex);
  return registrations;
}

}  // namespace malven
