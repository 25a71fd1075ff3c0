#include "transmit.h"

#include <mutex>

#include "error_numbers.h"
#include "net_device_state.h"
#include "socket.h"

namespace host {

int dev_queue_xmit(sk_buff* skb) {
  net_device* dev = skb->dev;
  if (!dev) {
    kfree_skb(skb);
    return -ENODEV;
  }
  unsigned int flags = __atomic_load_n(&dev->flags, __ATOMIC_ACQUIRE);
  if (dev->reg_state != netreg_registered || !(flags & iff_up)) {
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
  if (rc == netdev_tx_busy) {
    // Without a queue there is nowhere to keep the frame for later.
    __atomic_fetch_add(&dev->tx_dropped, 1, __ATOMIC_RELAXED);
    kfree_skb(skb);
  }
  return rc;
}

}  // namespace host
