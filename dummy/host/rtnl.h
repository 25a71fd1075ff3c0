#pragma once
// The routing-netlink lock: serializes device creation, registration,
// configuration and deletion, and link-kind registration. Not recursive.
// rtnl_lock and rtnl_unlock themselves are declared in rtnetlink.h.
#include "rtnetlink.h"

namespace host {

bool rtnl_is_locked_by_me();

// Holds the lock for a scope.
class RtnlGuard {
 public:
  RtnlGuard() { rtnl_lock(); }
  ~RtnlGuard() { rtnl_unlock(); }
  RtnlGuard(const RtnlGuard&) = delete;
  RtnlGuard& operator=(const RtnlGuard&) = delete;
};

}  // namespace host
