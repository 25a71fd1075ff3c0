#pragma once
// The transmit path: how frames reach a device's driver, from any thread
// on any CPU at once.
#include "net_device.h"
#include "socket_buffer.h"

namespace host {

// Sends skb through skb->dev and gives up the caller's reference. A device
// that is not up drops the frame (-ENETDOWN, counted as tx_dropped). The
// driver's transmit runs under the device's queue lock unless the device
// transmits locklessly (iff_lltx). The device must stay registered while
// frames are being sent to it.
int dev_queue_xmit(sk_buff* skb);

}  // namespace host
