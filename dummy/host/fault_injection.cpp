/*
 * Keeps one countdown per device step under a mutex: a test arms it, and the step asks on each
 * call whether to fail.
 */
#include "fault_injection.h"

#include <mutex>

namespace host {
namespace {

struct Pending {
  int calls_left = 0;  // 0: nothing injected
  int error = 0;
};

std::mutex injection_mutex;
Pending pending[2];

}  // namespace

void inject_netdev_failure(NetdevStep step, int nth_call, int error) {
  std::lock_guard lock(injection_mutex);
  pending[static_cast<int>(step)] = {nth_call, error};
}

void clear_netdev_failures() {
  std::lock_guard lock(injection_mutex);
  pending[0] = pending[1] = {};
}

bool netdev_failure_due(NetdevStep step, int* error) {
  std::lock_guard lock(injection_mutex);
  Pending& p = pending[static_cast<int>(step)];
  if (p.calls_left == 0) return false;
  // With 3 injected, two calls pass (2, then 1 left) and the third fails; later calls find 0 and
  // pass.
  if (--p.calls_left > 0) return false;
  *error = p.error;
  return true;
}

}  // namespace host
