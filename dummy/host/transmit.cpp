/*
 * Hands a frame to its device's driver, or drops it and says why. A per-CPU count of transmits
 * brackets the state check and the driver call, which lets unregistering wait until nobody is
 * inside.
 */
#include "transmit.h"

#include <mutex>

#include "error_numbers.h"
#include "net_device_state.h"
#include "per_cpu.h"
#include "socket.h"

namespace host {

// The caller passes the returned pointer to leave_transmit, so the same copy is decremented even
// if the thread has moved to another CPU meanwhile.
long* enter_transmit(net_device* dev) {
  long* entered = this_cpu_ptr(state_of(dev)->transmits_inside);
  __atomic_fetch_add(entered, 1, __ATOMIC_SEQ_CST);
  return entered;
}

void leave_transmit(long* entered) { __atomic_fetch_sub(entered, 1, __ATOMIC_SEQ_CST); }

int dev_queue_xmit(sk_buff* skb) {
  net_device* dev = skb->dev;
  if (!dev) {
    kfree_skb(skb);
    return -ENODEV;
  }
  // Must come before the state is read: otherwise unregistering could find nobody inside while
  // this thread, having seen the old state, goes on into the driver.
  long* entered = enter_transmit(dev);
  const unsigned char reg_state = __atomic_load_n(&dev->reg_state, __ATOMIC_SEQ_CST);
  const unsigned int flags = __atomic_load_n(&dev->flags, __ATOMIC_SEQ_CST);
  if (reg_state != netreg_registered || !(flags & iff_up)) {
    leave_transmit(entered);
    __atomic_fetch_add(&dev->tx_dropped, 1, __ATOMIC_RELAXED);
    kfree_skb(skb);
    return -ENETDOWN;
  }
  netdev_tx_t rc;
  if (dev->priv_flags & iff_lltx) {
    rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
  } else {
    std::lock_guard lock(state_of(dev)->tx_lock);
    rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
  }
  leave_transmit(entered);
  if (rc == netdev_tx_busy) {
    // Without a queue there is nowhere to keep the frame for later.
    __atomic_fetch_add(&dev->tx_dropped, 1, __ATOMIC_RELAXED);
    kfree_skb(skb);
  }
  return rc;
}

}  // namespace host
