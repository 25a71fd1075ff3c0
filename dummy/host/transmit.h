#pragma once
// The transmit path: how frames reach a device's driver, from any thread
// on any CPU at once.
#include "net_device.h"
#include "socket_buffer.h"

namespace host {

// Sends skb through skb->dev and gives up the caller's reference to the
// frame. A device that is not up drops the frame (-ENETDOWN, counted as
// tx_dropped). The driver's transmit runs under the device's queue lock
// unless the device transmits locklessly (iff_lltx).
//
// The device may be unregistered (deleted, or its module unloaded) while
// frames are being sent to it, as senders on other CPUs do not stop for
// that: a transmit that starts after unregistering began drops the frame
// (-ENETDOWN), and unregistering waits for the transmits already in the
// driver to return, so a driver never runs for a device that is gone nor
// after its module is unloaded. The caller keeps skb->dev's record valid
// for the call: the device is registered, or the caller holds it
// (dev_hold).
int dev_queue_xmit(sk_buff* skb);

}  // namespace host
