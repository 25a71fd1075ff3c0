#pragma once
// What users of the layer do with network devices (what "ip link" and
// ethtool reach on a real system), and the device table. Every operation
// takes the rtnetlink lock itself unless it says otherwise.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net_device.h"

namespace host {

// The device of that name, or null. The pointer stays valid until the
// device is deleted (held, until it is put).
net_device* dev_get_by_name(const std::string& name);
// Names of all registered devices, in order of their interface index.
std::vector<std::string> device_names();

int dev_open(net_device* dev);   // sets iff_up
int dev_close(net_device* dev);  // clears iff_up

bool netif_carrier_ok(const net_device* dev);
// The user's carrier switch: reaches the driver's carrier operation.
int dev_change_carrier(net_device* dev, bool new_carrier);
// The user's protocol-down switch, for devices that allow it.
int dev_change_proto_down(net_device* dev, bool proto_down);

int dev_set_mtu(net_device* dev, int new_mtu);
int dev_set_mac_address(net_device* dev, const uint8_t* addr, std::size_t len);

rtnl_link_stats64 dev_get_stats(net_device* dev);
// One CPU's share of a device's per-CPU packet and byte counters.
pcpu_lstats dev_lstats_on_cpu(const net_device* dev, unsigned int cpu);

int dev_ethtool_get_ts_info(net_device* dev, ethtool_ts_info* info);

// Caller holds the rtnetlink lock: lookups inside a configuration step.
net_device* find_device_locked(const std::string& name);
std::vector<net_device*> devices_locked();  // a copy, in interface-index order

// A reference that keeps the device's record valid after the device is
// deleted, until dev_put: what a sender on another thread holds while it
// sends to the device. Take it while the device is registered (under the
// rtnetlink lock) or from another held reference.
void dev_hold(net_device* dev);
void dev_put(net_device* dev);

// Caller holds the rtnetlink lock. Takes the device out of service and out
// of the table, once every transmit already in its driver has returned;
// frees it when it asks for that (needs_free_netdev), or once the last
// holder puts it.
void unregister_netdevice(net_device* dev);

}  // namespace host
