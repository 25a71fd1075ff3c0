#pragma once
// The network-device record and the device interfaces modules use.
// Freestanding: included by module sources. Values a user can see through
// standard interfaces (interface flags, operational states, address and
// name assignment kinds, link statistics) follow their public definitions;
// private flags and feature bits are this layer's own.
#include <stddef.h>
#include <stdint.h>

#include "ether_address.h"
#include "per_cpu.h"

struct sk_buff;
struct net_device;
struct rtnl_link_ops;

inline constexpr unsigned int ifnamsiz = 16;      // device name with its NUL
inline constexpr unsigned int max_addr_len = 32;  // longest hardware address
inline constexpr unsigned short arphrd_ether = 1;

// Interface flags (the flags a user sees and sets).
inline constexpr unsigned int iff_up = 0x1;
inline constexpr unsigned int iff_broadcast = 0x2;
inline constexpr unsigned int iff_running = 0x40;
inline constexpr unsigned int iff_noarp = 0x80;
inline constexpr unsigned int iff_multicast = 0x1000;
inline constexpr unsigned int iff_lower_up = 0x10000;

// Private flags: what the layer needs to know about a device that users do
// not set.
inline constexpr uint64_t iff_tx_skb_sharing = 1ull << 11;    // frames may be shared when sent
inline constexpr uint64_t iff_live_addr_change = 1ull << 15;  // address may change while up
inline constexpr uint64_t iff_no_queue = 1ull << 19;          // sent straight to the driver, no queueing
inline constexpr uint64_t iff_lltx = 1ull << 32;              // driver transmits without the queue lock

// Feature bits: offloads the device accepts.
inline constexpr uint64_t netif_f_sg = 1ull << 0;                    // scatter-gather
inline constexpr uint64_t netif_f_hw_csum = 1ull << 3;               // checksums any protocol
inline constexpr uint64_t netif_f_highdma = 1ull << 5;               // buffers anywhere in memory
inline constexpr uint64_t netif_f_fraglist = 1ull << 6;              // chained frame fragments
inline constexpr uint64_t netif_f_tso = 1ull << 16;                  // TCP segmentation (IPv4)
inline constexpr uint64_t netif_f_tso_ecn = 1ull << 18;              // ... with ECN
inline constexpr uint64_t netif_f_tso_mangleid = 1ull << 19;         // ... may rewrite IPv4 ids
inline constexpr uint64_t netif_f_tso6 = 1ull << 20;                 // TCP segmentation (IPv6)
inline constexpr uint64_t netif_f_gso_gre = 1ull << 22;              // GRE tunnels
inline constexpr uint64_t netif_f_gso_gre_csum = 1ull << 23;         // ... with checksum
inline constexpr uint64_t netif_f_gso_ipxip4 = 1ull << 24;           // IP-in-IPv4 tunnels
inline constexpr uint64_t netif_f_gso_ipxip6 = 1ull << 25;           // IP-in-IPv6 tunnels
inline constexpr uint64_t netif_f_gso_udp_tunnel = 1ull << 26;       // UDP tunnels
inline constexpr uint64_t netif_f_gso_udp_tunnel_csum = 1ull << 27;  // ... with checksum
inline constexpr uint64_t netif_f_gso_sctp = 1ull << 30;             // SCTP segmentation
inline constexpr uint64_t netif_f_gso_udp_l4 = 1ull << 33;           // UDP segmentation
inline constexpr uint64_t netif_f_gso_fraglist = 1ull << 34;         // fragment-list segmentation

// Every segmentation done in software, and every tunnel encapsulation.
inline constexpr uint64_t netif_f_gso_software = netif_f_tso | netif_f_tso_ecn | netif_f_tso_mangleid | netif_f_tso6 |
                                                 netif_f_gso_sctp | netif_f_gso_udp_l4 | netif_f_gso_fraglist;
inline constexpr uint64_t netif_f_gso_encap_all = netif_f_gso_gre | netif_f_gso_gre_csum | netif_f_gso_ipxip4 |
                                                  netif_f_gso_ipxip6 | netif_f_gso_udp_tunnel |
                                                  netif_f_gso_udp_tunnel_csum;

// How the hardware address came about.
inline constexpr unsigned char net_addr_perm = 0;
inline constexpr unsigned char net_addr_random = 1;
inline constexpr unsigned char net_addr_stolen = 2;
inline constexpr unsigned char net_addr_set = 3;

// How the name came about.
inline constexpr unsigned char net_name_unknown = 0;
inline constexpr unsigned char net_name_enum = 1;  // numbered from a template by the kernel
inline constexpr unsigned char net_name_user = 3;  // given by the user

// Operational states (RFC 2863).
inline constexpr unsigned char if_oper_unknown = 0;
inline constexpr unsigned char if_oper_down = 2;
inline constexpr unsigned char if_oper_up = 6;

// Kinds of per-CPU statistics the layer keeps for a device.
inline constexpr unsigned char netdev_pcpu_stat_none = 0;
inline constexpr unsigned char netdev_pcpu_stat_lstats = 1;  // packets and bytes sent

// Registration states.
inline constexpr unsigned char netreg_uninitialized = 0;
inline constexpr unsigned char netreg_registered = 1;
inline constexpr unsigned char netreg_unregistered = 3;

// Results of a transmit routine.
using netdev_tx_t = int;
inline constexpr netdev_tx_t netdev_tx_ok = 0;
inline constexpr netdev_tx_t netdev_tx_busy = 0x10;

// 64-bit link statistics, in the order users read them.
struct rtnl_link_stats64 {
  uint64_t rx_packets, tx_packets, rx_bytes, tx_bytes;
  uint64_t rx_errors, tx_errors, rx_dropped, tx_dropped;
  uint64_t multicast, collisions;
  uint64_t rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors;
  uint64_t rx_fifo_errors, rx_missed_errors;
  uint64_t tx_aborted_errors, tx_carrier_errors, tx_fifo_errors;
  uint64_t tx_heartbeat_errors, tx_window_errors;
  uint64_t rx_compressed, tx_compressed, rx_nohandler, rx_otherhost_dropped;
};

// Per-CPU packet and byte counters of a device.
struct pcpu_lstats {
  uint64_t packets;
  uint64_t bytes;
};

// A hardware-address change request.
struct sockaddr_hw {
  unsigned short sa_family;
  uint8_t sa_data[max_addr_len];
};

// Timestamping capabilities reported to users.
struct ethtool_ts_info {
  uint32_t cmd;
  uint32_t so_timestamping;
  int32_t phc_index;  // hardware clock, -1 for none
  uint32_t tx_types;
  uint32_t tx_reserved[3];
  uint32_t rx_filters;
  uint32_t rx_reserved[3];
};
inline constexpr uint32_t ethtool_get_ts_info = 0x41;
inline constexpr uint32_t sof_timestamping_tx_hardware = 1u << 0;
inline constexpr uint32_t sof_timestamping_tx_software = 1u << 1;
inline constexpr uint32_t sof_timestamping_rx_hardware = 1u << 2;
inline constexpr uint32_t sof_timestamping_rx_software = 1u << 3;
inline constexpr uint32_t sof_timestamping_software = 1u << 4;

// Lock class: identifies a group of locks for the layer's lock checking.
struct lock_class_key {
  char unused;
};

// Device operations, in slot order. A null slot is an absent operation.
struct net_device_ops {
  int (*ndo_init)(net_device* dev);
  void (*ndo_uninit)(net_device* dev);
  int (*ndo_open)(net_device* dev);
  int (*ndo_stop)(net_device* dev);
  netdev_tx_t (*ndo_start_xmit)(sk_buff* skb, net_device* dev);
  void (*ndo_set_rx_mode)(net_device* dev);
  int (*ndo_set_mac_address)(net_device* dev, void* addr);
  int (*ndo_validate_addr)(net_device* dev);
  int (*ndo_change_mtu)(net_device* dev, int new_mtu);
  void (*ndo_get_stats64)(net_device* dev, rtnl_link_stats64* stats);
  int (*ndo_change_carrier)(net_device* dev, bool new_carrier);
};

// Device-management operations users reach through ethtool.
struct ethtool_ops {
  unsigned int (*get_link)(net_device* dev);
  int (*get_ts_info)(net_device* dev, ethtool_ts_info* info);
};

struct net_device {
  char name[ifnamsiz];
  int ifindex;
  unsigned int flags;        // iff_*
  uint64_t priv_flags;       // iff_* private flags
  uint64_t features;         // netif_f_*: active
  uint64_t hw_features;      // netif_f_*: the user may toggle
  uint64_t hw_enc_features;  // netif_f_*: available inside encapsulation
  const net_device_ops* netdev_ops;
  const ::ethtool_ops* ethtool_ops;
  const ::rtnl_link_ops* rtnl_link_ops;  // the link kind that made the device
  unsigned int mtu;
  unsigned int min_mtu;  // 0: no lower limit
  unsigned int max_mtu;  // 0: no upper limit
  unsigned int tx_queue_len;
  unsigned int num_tx_queues;
  unsigned int num_rx_queues;
  unsigned short type;  // arphrd_*
  unsigned short hard_header_len;
  unsigned char min_header_len;
  unsigned char addr_len;
  unsigned char addr_assign_type;  // net_addr_*
  unsigned char name_assign_type;  // net_name_*
  unsigned char pcpu_stat_type;    // netdev_pcpu_stat_*
  unsigned char operstate;         // if_oper_*
  unsigned char reg_state;         // netreg_*
  // The layer frees the record itself once the device is unregistered.
  unsigned char needs_free_netdev;
  // The user may set the device's protocol-down state.
  unsigned char change_proto_down;
  unsigned char proto_down;
  uint8_t dev_addr[max_addr_len];
  uint8_t broadcast[max_addr_len];
  pcpu_lstats* lstats;  // per-CPU, when pcpu_stat_type is lstats
  lock_class_key* qdisc_tx_busylock;
  uint64_t tx_dropped;  // frames the layer dropped before the driver saw them
  void* host_state;     // the layer's own bookkeeping
};

extern "C" {
net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, unsigned char name_assign_type,
                             void (*setup)(net_device* dev), unsigned int txqs, unsigned int rxqs);
int register_netdevice(net_device* dev);
void free_netdev(net_device* dev);
void ether_setup(net_device* dev);
int eth_mac_addr(net_device* dev, void* addr);
int eth_validate_addr(net_device* dev);
int ethtool_op_get_ts_info(net_device* dev, ethtool_ts_info* info);
void netif_carrier_on(net_device* dev);
void netif_carrier_off(net_device* dev);
void dev_lstats_read(net_device* dev, uint64_t* packets, uint64_t* bytes);
void dev_addr_mod(net_device* dev, unsigned int offset, const void* addr, size_t len);
}

// Counts one sent frame of `len` bytes on the current CPU's counters.
static inline void dev_lstats_add(net_device* dev, unsigned int len) {
  pcpu_lstats* lstats = this_cpu_ptr(dev->lstats);
  __atomic_fetch_add(&lstats->bytes, len, __ATOMIC_RELAXED);
  __atomic_fetch_add(&lstats->packets, 1, __ATOMIC_RELAXED);
}

// The private area behind the record (its size given to alloc_netdev_mqs).
inline constexpr size_t netdev_align = 32;
static inline void* netdev_priv(const net_device* dev) {
  return reinterpret_cast<char*>(const_cast<net_device*>(dev)) +
         ((sizeof(net_device) + netdev_align - 1) & ~(netdev_align - 1));
}
