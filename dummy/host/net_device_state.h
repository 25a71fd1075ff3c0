#pragma once
// The layer's own bookkeeping of a device, behind net_device::host_state.
#include <atomic>
#include <mutex>

#include "net_device.h"

namespace host {

struct NetDeviceState {
  std::atomic<bool> carrier{true};
  std::mutex tx_lock;  // serializes the driver's transmit unless it is lockless
  // References to the record: the owner's, from allocation to free_netdev,
  // and one per dev_hold. The last one frees it.
  std::atomic<long> references{1};
  // Transmits that have entered the device and not yet left it, counted
  // per CPU (a per-CPU long; a transmit leaves through the copy it entered
  // by), so that senders on many CPUs share no counter.
  long* transmits_inside = nullptr;
};

inline NetDeviceState* state_of(const net_device* dev) { return static_cast<NetDeviceState*>(dev->host_state); }

// The transmit path's side of unregistering: a transmit enters the device
// (counted) before it reads whether the device is registered and up, and
// leaves after the driver returns. Unregistering marks the device first and
// then waits until no transmit is inside: each transmit either sees the
// mark and drops its frame, or is waited for. Both sides use sequentially
// consistent operations, which is what makes "either" hold.
long* enter_transmit(net_device* dev);
void leave_transmit(long* entered);

}  // namespace host
