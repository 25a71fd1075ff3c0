#pragma once
// The layer's own bookkeeping of a device, behind net_device::host_state.
#include <atomic>
#include <mutex>

#include "net_device.h"

namespace host {

struct NetDeviceState {
  std::atomic<bool> carrier{true};
  std::mutex tx_lock;  // serializes the driver's transmit unless it is lockless
};

inline NetDeviceState* state_of(const net_device* dev) { return static_cast<NetDeviceState*>(dev->host_state); }

}  // namespace host
