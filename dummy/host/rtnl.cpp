/*
 * A process-wide mutex that also records which thread holds it, so that code can check that its
 * caller took the lock.
 */
#include "rtnl.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace {

std::mutex rtnl_mutex;
std::atomic<std::thread::id> rtnl_owner{};

}  // namespace

extern "C" void rtnl_lock(void) {
  rtnl_mutex.lock();
  rtnl_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

extern "C" void rtnl_unlock(void) {
  // Cleared before unlocking; afterwards it could erase the next holder's id.
  rtnl_owner.store(std::thread::id{}, std::memory_order_relaxed);
  rtnl_mutex.unlock();
}

namespace host {

bool rtnl_is_locked_by_me() { return rtnl_owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

}  // namespace host
