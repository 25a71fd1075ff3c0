// Network devices: allocation, registration, Ethernet defaults, addresses,
// carrier and operational state, statistics. The device table and every
// configuration change are guarded by the rtnetlink lock.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "error_numbers.h"
#include "fault_injection.h"
#include "kernel_log.h"
#include "net_device_control.h"
#include "net_device_state.h"
#include "per_cpu_area.h"
#include "rtnl.h"

namespace host {
namespace {

constexpr int max_numbered_names = 32768;

std::vector<net_device*>& device_table() {
  static std::vector<net_device*> devices;  // in ifindex order
  return devices;
}
// Grows by one with each successful registration and is not wound back when a device leaves, so a
// later device does not take over an earlier one's index. Guarded by the rtnetlink lock, like the
// table.
int next_ifindex = 1;

net_device* find_device(const char* name) {
  for (net_device* dev : device_table())
    if (std::strncmp(dev->name, name, ifnamsiz) == 0) return dev;
  return nullptr;
}

// A usable interface name: not empty, fits, not "." or "..", and free of
// '/', ':' and white space.
bool dev_valid_name(const char* name) {
  std::size_t length = strnlen(name, ifnamsiz);
  // A length of ifnamsiz means no terminator was found within the field. Refusing it here also
  // keeps the strcmp calls below inside the name.
  if (length == 0 || length >= ifnamsiz) return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (std::size_t i = 0; i < length; ++i) {
    // The unsigned type matters for the c <= ' ' test, which refuses control characters along with
    // the blank: as a signed char, a byte from 0x80 up would be negative and be refused too.
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == ':' || c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

// Replaces a template holding one "%d" with the name of the lowest free
// number: one pass over the table marks the numbers taken.
int dev_alloc_name(net_device* dev) {
  std::string pattern(dev->name, strnlen(dev->name, ifnamsiz));
  std::size_t percent = pattern.find('%');
  // A '%' at the very end fails the comparison as well, since only one character is left to match
  // "%d". A second '%' anywhere after the first is refused.
  if (percent == std::string::npos || pattern.compare(percent, 2, "%d") != 0 ||
      pattern.find('%', percent + 2) != std::string::npos)
    return -EINVAL;
  std::string prefix = pattern.substr(0, percent);
  std::string suffix = pattern.substr(percent + 2);
  std::vector<bool> taken(max_numbered_names, false);
  for (const net_device* other : device_table()) {
    std::string name(other->name, strnlen(other->name, ifnamsiz));
    // The name must be longer than prefix and suffix together, which leaves at least one character
    // for the number and stops the two from overlapping in a short name.
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Only spellings that std::to_string would produce count as taken. With the template dummy%d,
    // dummy01 does not block 1, because the candidate would be dummy1. Five digits at most also
    // keep std::stoi within int.
    if (digits.size() > 5 || (digits.size() > 1 && digits[0] == '0') ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    int n = std::stoi(digits);
    if (n < max_numbered_names) taken[n] = true;
  }
  // With dummy0 and dummy2 in the table, the template dummy%d becomes dummy1. When every number
  // below the limit is taken, the result is -ENFILE and the template stays in place.
  for (int n = 0; n < max_numbered_names; ++n) {
    if (taken[n]) continue;
    std::string candidate = prefix + std::to_string(n) + suffix;
    if (candidate.size() >= ifnamsiz || !dev_valid_name(candidate.c_str())) return -EINVAL;
    std::memcpy(dev->name, candidate.c_str(), candidate.size() + 1);
    return 0;
  }
  return -ENFILE;
}

// Operational state from the administrative state and the carrier.
void update_operstate(net_device* dev) {
  bool up = dev->flags & iff_up;
  bool carrier = state_of(dev)->carrier.load(std::memory_order_relaxed);
  // proto_down overrides the other two: a device that is up and has its carrier still reads as
  // down while it is set.
  dev->operstate = (up && carrier && !dev->proto_down) ? if_oper_up : if_oper_down;
}

// Frees the record and what hangs off it, once nothing refers to it.
void destroy_netdev(net_device* dev) {
  // The order follows the pointers: the transmit counters are reached through the state, and the
  // state through the device record, so the record goes last.
  free_percpu(dev->lstats);
  free_percpu(state_of(dev)->transmits_inside);
  delete state_of(dev);
  std::free(dev);
}

// Waits until no transmit is inside the device (see enter_transmit).
void wait_for_transmits(net_device* dev) {
  // The counts of all CPUs are added up afresh on each round, and the wait ends only on a sum of
  // zero. There is no timeout, so a transmit that never leaves keeps the caller here, with the
  // rtnetlink lock held.
  long* counts = state_of(dev)->transmits_inside;
  for (;;) {
    long inside = 0;
    for (unsigned int cpu = 0; cpu < this_cpu_off.nr_cpu_ids; ++cpu)
      inside += __atomic_load_n(per_cpu_ptr(counts, cpu), __ATOMIC_SEQ_CST);
    if (inside == 0) return;
    std::this_thread::yield();
  }
}

// For entry points that expect the caller to hold the lock already, where the others take it
// themselves through RtnlGuard. A false result makes them back out before they touch the table.
bool assert_rtnl(const char* where) {
  if (rtnl_is_locked_by_me()) return true;
  klog("RTNL: assertion failed at %s: the rtnetlink lock is not held", where);
  return false;
}

}  // namespace

net_device* find_device_locked(const std::string& name) { return find_device(name.c_str()); }

// Returns a copy of the table, so a caller can unregister devices while walking the list without
// upsetting its own iteration.
std::vector<net_device*> devices_locked() { return device_table(); }

net_device* dev_get_by_name(const std::string& name) {
  RtnlGuard guard;
  return find_device(name.c_str());
}

std::vector<std::string> device_names() {
  RtnlGuard guard;
  std::vector<std::string> names;
  for (net_device* dev : device_table()) names.emplace_back(dev->name);
  return names;
}

// Brings a registered device up; opening one that is already up succeeds without calling the
// driver again. The address check comes before ndo_open, and iff_up is set only after both
// succeed, so a failure leaves the device down with no flag to undo.
int dev_open(net_device* dev) {
  RtnlGuard guard;
  if (dev->reg_state != netreg_registered) return -ENODEV;
  if (dev->flags & iff_up) return 0;
  if (dev->netdev_ops->ndo_validate_addr) {
    int err = dev->netdev_ops->ndo_validate_addr(dev);
    if (err) return err;
  }
  if (dev->netdev_ops->ndo_open) {
    int err = dev->netdev_ops->ndo_open(dev);
    if (err) return err;
  }
  __atomic_or_fetch(&dev->flags, iff_up, __ATOMIC_RELEASE);
  if (dev->netdev_ops->ndo_set_rx_mode) dev->netdev_ops->ndo_set_rx_mode(dev);
  update_operstate(dev);
  return 0;
}

int dev_close(net_device* dev) {
  RtnlGuard guard;
  if (!(dev->flags & iff_up)) return 0;
  // The driver stops while iff_up is still set; the flag and the operational state follow.
  // Whatever ndo_stop does, the close goes on and returns 0.
  if (dev->netdev_ops->ndo_stop) dev->netdev_ops->ndo_stop(dev);
  __atomic_and_fetch(&dev->flags, ~iff_up, __ATOMIC_RELEASE);
  update_operstate(dev);
  return 0;
}

bool netif_carrier_ok(const net_device* dev) { return state_of(dev)->carrier.load(std::memory_order_relaxed); }

int dev_change_carrier(net_device* dev, bool new_carrier) {
  RtnlGuard guard;
  if (!dev->netdev_ops->ndo_change_carrier) return -EOPNOTSUPP;
  if (dev->reg_state != netreg_registered) return -ENODEV;
  return dev->netdev_ops->ndo_change_carrier(dev, new_carrier);
}

// Works only for devices that opt in through their change_proto_down field. The driver is not
// called: the new value takes effect through the operational state alone.
int dev_change_proto_down(net_device* dev, bool proto_down) {
  RtnlGuard guard;
  if (!dev->change_proto_down) return -EOPNOTSUPP;
  if (dev->reg_state != netreg_registered) return -ENODEV;
  dev->proto_down = proto_down;
  update_operstate(dev);
  return 0;
}

int dev_set_mtu(net_device* dev, int new_mtu) {
  RtnlGuard guard;
  // The sign is tested first because the cast would turn -1 into 4294967295, which passes any
  // minimum. A max_mtu of 0 means no upper limit.
  if (new_mtu < 0 || static_cast<unsigned int>(new_mtu) < dev->min_mtu) return -EINVAL;
  if (dev->max_mtu > 0 && static_cast<unsigned int>(new_mtu) > dev->max_mtu) return -EINVAL;
  // A driver with its own operation takes over the whole change, including storing the new mtu;
  // only the range check is done for it.
  if (dev->netdev_ops->ndo_change_mtu) return dev->netdev_ops->ndo_change_mtu(dev, new_mtu);
  dev->mtu = static_cast<unsigned int>(new_mtu);
  return 0;
}

int dev_set_mac_address(net_device* dev, const uint8_t* addr, std::size_t len) {
  RtnlGuard guard;
  if (!dev->netdev_ops->ndo_set_mac_address) return -EOPNOTSUPP;
  // The length must match the device's own address length exactly. The second test bounds the copy
  // into the request should addr_len itself be larger than the storage.
  if (len != dev->addr_len || len > max_addr_len) return -EINVAL;
  sockaddr_hw request{};
  request.sa_family = dev->type;
  std::memcpy(request.sa_data, addr, len);
  int err = dev->netdev_ops->ndo_set_mac_address(dev, &request);
  // The address is marked as set by the user only once the driver has accepted it.
  if (err == 0) dev->addr_assign_type = net_addr_set;
  return err;
}

rtnl_link_stats64 dev_get_stats(net_device* dev) {
  rtnl_link_stats64 stats{};
  if (dev->netdev_ops->ndo_get_stats64) dev->netdev_ops->ndo_get_stats64(dev, &stats);
  // Drops counted in the device record are added to whatever the driver reported; without the
  // operation they are the only non-zero figure.
  stats.tx_dropped += __atomic_load_n(&dev->tx_dropped, __ATOMIC_RELAXED);
  return stats;
}

// Gives zeros when the device keeps no such counters or the CPU number is out of range. The two
// loads are separate, so during traffic packets and bytes may belong to slightly different
// moments.
pcpu_lstats dev_lstats_on_cpu(const net_device* dev, unsigned int cpu) {
  pcpu_lstats result{};
  if (!dev->lstats || cpu >= this_cpu_off.nr_cpu_ids) return result;
  const pcpu_lstats* slot = per_cpu_ptr(dev->lstats, cpu);
  result.packets = __atomic_load_n(&slot->packets, __ATOMIC_RELAXED);
  result.bytes = __atomic_load_n(&slot->bytes, __ATOMIC_RELAXED);
  return result;
}

int dev_ethtool_get_ts_info(net_device* dev, ethtool_ts_info* info) {
  RtnlGuard guard;
  *info = {};
  info->cmd = ethtool_get_ts_info;
  if (dev->ethtool_ops && dev->ethtool_ops->get_ts_info) return dev->ethtool_ops->get_ts_info(dev, info);
  // Without the operation a device offers what the stack does for every
  // device: software receive timestamps.
  info->so_timestamping = sof_timestamping_rx_software | sof_timestamping_software;
  info->phc_index = -1;
  return 0;
}

void dev_hold(net_device* dev) { state_of(dev)->references.fetch_add(1, std::memory_order_relaxed); }

void dev_put(net_device* dev) {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  // The acquire-release order makes the other holders' earlier writes visible before the record is
  // freed.
  if (state_of(dev)->references.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy_netdev(dev);
}

// Takes a device out of service; the caller holds the rtnetlink lock. The order matters: close the
// door to transmits, wait for those inside, stop the driver, drop the table entry, then let the
// driver uninitialise. The free comes last because the steps before it still use the record.
void unregister_netdevice(net_device* dev) {
  if (!assert_rtnl("unregister_netdevice")) return;
  if (dev->reg_state != netreg_registered) {
    klog("%s: unregistering a device that is not registered", dev->name);
    return;
  }
  // No transmit enters the driver from here on; those inside it finish
  // before the device is stopped, uninitialised or freed (and before the
  // module that drives it can be unloaded).
  __atomic_store_n(&dev->reg_state, netreg_unregistered, __ATOMIC_SEQ_CST);
  // The store above and the loads in this wait are sequentially consistent, so the counters are
  // not read before the new state is in place.
  wait_for_transmits(dev);
  if (dev->flags & iff_up) {
    if (dev->netdev_ops->ndo_stop) dev->netdev_ops->ndo_stop(dev);
    __atomic_and_fetch(&dev->flags, ~iff_up, __ATOMIC_RELEASE);
  }
  auto& table = device_table();
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (*it == dev) {
      table.erase(it);
      break;
    }
  }
  dev->operstate = if_oper_down;
  if (dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
  // free_netdev refuses registered devices and accepts this one because reg_state has changed by
  // now. Without needs_free_netdev the owner must call it.
  if (dev->needs_free_netdev) free_netdev(dev);
}

}  // namespace host

using namespace host;

// Builds the device record and the driver's private area in one zeroed block, with the host state
// and transmit counters allocated beside it. Any failure returns null with nothing left allocated.
// The setup callback runs last, on a record that is already named, so it can replace the defaults
// stored before it.
extern "C" net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, unsigned char name_assign_type,
                                        void (*setup)(net_device* dev), unsigned int txqs, unsigned int rxqs) {
  if (txqs < 1 || rxqs < 1) {
    klog("alloc_netdev: unable to allocate a device with zero queues");
    return nullptr;
  }
  if (sizeof_priv < 0 || !name || strnlen(name, ifnamsiz) >= ifnamsiz || !setup) {
    klog("alloc_netdev: invalid request");
    return nullptr;
  }
  int injected;
  if (netdev_failure_due(NetdevStep::allocate, &injected)) return nullptr;

  // Both sums round up to a multiple of netdev_align, which must be a power of two for the mask to
  // work: with 32, 100 becomes 131 & ~31 = 128. The first puts the private area on an aligned
  // offset; the second gives aligned_alloc a size that is a multiple of the alignment.
  std::size_t record = (sizeof(net_device) + netdev_align - 1) & ~(netdev_align - 1);
  std::size_t total = (record + static_cast<std::size_t>(sizeof_priv) + netdev_align - 1) & ~(netdev_align - 1);
  void* memory = std::aligned_alloc(netdev_align, total);
  if (!memory) return nullptr;
  std::memset(memory, 0, total);
  auto* dev = static_cast<net_device*>(memory);
  auto* state = new (std::nothrow) NetDeviceState;
  long* transmits_inside = static_cast<long*>(alloc_percpu(sizeof(long), alignof(long)));
  if (!state || !transmits_inside) {
    // Either allocation may have failed while the other succeeded, so both are released here along
    // with the record.
    delete state;
    free_percpu(transmits_inside);
    std::free(memory);
    return nullptr;
  }
  state->transmits_inside = transmits_inside;
  dev->host_state = state;
  std::memcpy(dev->name, name, strnlen(name, ifnamsiz) + 1);
  dev->name_assign_type = name_assign_type;
  dev->num_tx_queues = txqs;
  dev->num_rx_queues = rxqs;
  dev->reg_state = netreg_uninitialized;
  dev->operstate = if_oper_unknown;
  setup(dev);
  return dev;
}

// Puts a device into the table under the caller's rtnetlink lock. Only a device that was never
// registered is accepted, so one that has been unregistered cannot come back. The name is settled
// before ndo_init runs, and the index, state and table entry follow only after everything that can
// fail.
extern "C" int register_netdevice(net_device* dev) {
  if (!assert_rtnl("register_netdevice")) return -EINVAL;
  if (dev->reg_state != netreg_uninitialized) return -EINVAL;
  if (!dev->netdev_ops) {
    klog("%s: registering a device without operations", dev->name);
    return -EINVAL;
  }
  int err = 0;
  // A template needs no duplicate check, since dev_alloc_name picks a number that no device in the
  // table uses.
  if (std::strchr(dev->name, '%')) {
    err = dev_alloc_name(dev);
  } else if (!dev_valid_name(dev->name)) {
    err = -EINVAL;
  } else if (find_device(dev->name)) {
    err = -EEXIST;
  }
  if (err) return err;
  if (netdev_failure_due(NetdevStep::register_device, &err)) return err;

  if (dev->netdev_ops->ndo_init) {
    err = dev->netdev_ops->ndo_init(dev);
    // Callers expect 0 or a negative error number, so a positive result from the driver is turned
    // into -EIO.
    if (err) return err > 0 ? -EIO : err;
  }
  switch (dev->pcpu_stat_type) {
    case netdev_pcpu_stat_none: break;
    case netdev_pcpu_stat_lstats:
      dev->lstats = static_cast<pcpu_lstats*>(alloc_percpu(sizeof(pcpu_lstats), alignof(pcpu_lstats)));
      if (!dev->lstats) err = -ENOMEM;
      break;
    default: err = -EINVAL;
  }
  if (err) {
    // ndo_init has succeeded by this point, so a failure to set up the counters must be matched by
    // ndo_uninit. A failed ndo_init above gets no such call.
    if (dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
    return err;
  }
  // Taken only now, so a failed registration uses up no index. Appending at the end then keeps the
  // table in index order.
  dev->ifindex = next_ifindex++;
  __atomic_store_n(&dev->reg_state, netreg_registered, __ATOMIC_SEQ_CST);
  update_operstate(dev);
  device_table().push_back(dev);
  return 0;
}

extern "C" void free_netdev(net_device* dev) {
  if (!dev) return;
  if (dev->reg_state == netreg_registered) {
    klog("%s: free_netdev on a registered device refused", dev->name);
    return;
  }
  // The owner's reference: a holder may keep the record a while longer.
  dev_put(dev);
}

// Fits the setup argument of alloc_netdev_mqs. It assigns flags outright but only adds to
// priv_flags, so a driver's own changes to flags belong after this call. max_mtu equals the
// default mtu, so a driver that wants larger frames must raise it.
extern "C" void ether_setup(net_device* dev) {
  dev->type = arphrd_ether;
  dev->hard_header_len = eth_hlen;
  dev->min_header_len = eth_hlen;
  dev->mtu = eth_data_len;
  dev->min_mtu = eth_min_mtu;
  dev->max_mtu = eth_data_len;
  dev->addr_len = eth_alen;
  dev->tx_queue_len = 1000;
  dev->flags = iff_broadcast | iff_multicast;
  dev->priv_flags |= iff_tx_skb_sharing;
  std::memset(dev->broadcast, 0xff, eth_alen);
}

extern "C" int eth_mac_addr(net_device* dev, void* addr) {
  auto* request = static_cast<sockaddr_hw*>(addr);
  // A device that is up refuses a new address unless it carries iff_live_addr_change; one that is
  // down needs no such flag.
  if (!(dev->priv_flags & iff_live_addr_change) && (dev->flags & iff_up)) return -EBUSY;
  if (!is_valid_ether_addr(request->sa_data)) return -EADDRNOTAVAIL;
  dev_addr_mod(dev, 0, request->sa_data, eth_alen);
  return 0;
}

extern "C" int eth_validate_addr(net_device* dev) { return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL; }

extern "C" int ethtool_op_get_ts_info(net_device*, ethtool_ts_info* info) {
  // Adds software transmit timestamps to what dev_ethtool_get_ts_info reports for a device without
  // the operation.
  info->so_timestamping = sof_timestamping_tx_software | sof_timestamping_rx_software | sof_timestamping_software;
  info->phc_index = -1;
  return 0;
}

// The carrier is remembered even while the device is down: the operational state then stays down,
// and dev_open works it out again from the stored value.
extern "C" void netif_carrier_on(net_device* dev) {
  state_of(dev)->carrier.store(true, std::memory_order_relaxed);
  update_operstate(dev);
}

extern "C" void netif_carrier_off(net_device* dev) {
  state_of(dev)->carrier.store(false, std::memory_order_relaxed);
  update_operstate(dev);
}

extern "C" void dev_lstats_read(net_device* dev, uint64_t* packets, uint64_t* bytes) {
  *packets = 0;
  *bytes = 0;
  // The counters exist only after registration with the lstats type; before that, or with no
  // counters, the totals are zero.
  if (!dev->lstats) return;
  for (unsigned int cpu = 0; cpu < this_cpu_off.nr_cpu_ids; ++cpu) {
    const pcpu_lstats* slot = per_cpu_ptr(dev->lstats, cpu);
    *packets += __atomic_load_n(&slot->packets, __ATOMIC_RELAXED);
    *bytes += __atomic_load_n(&slot->bytes, __ATOMIC_RELAXED);
  }
}

extern "C" void dev_addr_mod(net_device* dev, unsigned int offset, const void* addr, size_t len) {
  // Written as a subtraction because offset + len could wrap: an offset of 4 with the largest
  // size_t would add up to 3 and pass. The first test keeps the subtraction from going below zero.
  if (offset > max_addr_len || len > max_addr_len - offset) {
    klog("%s: address change beyond the address storage refused", dev->name);
    return;
  }
  std::memcpy(dev->dev_addr + offset, addr, len);
}
