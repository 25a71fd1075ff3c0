// dummy: a network device that accepts every frame handed to it for
// transmission, counts it, gives it a software transmit timestamp when one
// is asked for, and frees it. Nothing is ever received.
//
// At load it registers the link kind "dummy" (so users can create more
// devices of it) and creates `numdummies` devices named "dummy%d".

#include "host/error_numbers.h"
#include "host/ether_address.h"
#include "host/kernel_services.h"
#include "host/module.h"
#include "host/net_device.h"
#include "host/rtnetlink.h"
#include "host/socket_buffer.h"

static int numdummies = 1;

// Everything a dummy device offers: software checksums and segmentation of
// every kind, including inside tunnels.
static constexpr uint64_t dummy_features =
    netif_f_sg | netif_f_fraglist | netif_f_gso_software | netif_f_hw_csum | netif_f_highdma | netif_f_gso_encap_all;
static_assert(dummy_features == 0x64fdd0069);

// Receive filters do not matter to a device that never receives.
static void set_multicast_list(net_device*) {}

// One lock class for the transmit busy locks of all dummy devices.
static lock_class_key qdisc_tx_busylock_key;

static int dummy_dev_init(net_device* dev) {
  dev->pcpu_stat_type = netdev_pcpu_stat_lstats;
  dev->qdisc_tx_busylock = &qdisc_tx_busylock_key;
  return 0;
}

// Runs on any CPU at once and takes no lock: only the current CPU's
// counters change.
static netdev_tx_t dummy_xmit(sk_buff* skb, net_device* dev) {
  dev_lstats_add(dev, skb->len);
  skb_tx_timestamp(skb);
  consume_skb(skb);
  return netdev_tx_ok;
}

static void dummy_get_stats64(net_device* dev, rtnl_link_stats64* stats) {
  dev_lstats_read(dev, &stats->tx_packets, &stats->tx_bytes);
}

static int dummy_change_carrier(net_device* dev, bool new_carrier) {
  if (new_carrier)
    netif_carrier_on(dev);
  else
    netif_carrier_off(dev);
  return 0;
}

static const net_device_ops dummy_netdev_ops = {
    .ndo_init = dummy_dev_init,
    .ndo_uninit = nullptr,
    .ndo_open = nullptr,
    .ndo_stop = nullptr,
    .ndo_start_xmit = dummy_xmit,
    .ndo_set_rx_mode = set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_change_mtu = nullptr,
    .ndo_get_stats64 = dummy_get_stats64,
    .ndo_change_carrier = dummy_change_carrier,
};

static const ethtool_ops dummy_ethtool_ops = {
    .get_link = nullptr,
    .get_ts_info = ethtool_op_get_ts_info,
};

static void dummy_setup(net_device* dev) {
  ether_setup(dev);

  dev->netdev_ops = &dummy_netdev_ops;
  dev->ethtool_ops = &dummy_ethtool_ops;

  dev->flags |= iff_noarp;
  dev->flags &= ~iff_multicast;
  dev->priv_flags |= iff_live_addr_change | iff_no_queue;
  dev->priv_flags |= iff_lltx;
  dev->features |= dummy_features;
  dev->hw_features |= dev->features;
  dev->hw_enc_features |= dev->features;

  // A random unicast, locally administered address.
  uint8_t addr[eth_alen];
  get_random_bytes(addr, sizeof addr);
  addr[0] &= 0xfe;
  addr[0] |= 0x02;
  dev_addr_mod(dev, 0, addr, eth_alen);
  dev->addr_assign_type = net_addr_random;

  dev->min_mtu = 0;
  dev->max_mtu = 0;

  dev->needs_free_netdev = 1;
  dev->change_proto_down = 1;
}

static int dummy_validate(nlattr* tb[], nlattr*[], netlink_ext_ack*) {
  if (tb[ifla_address]) {
    if (nla_len(tb[ifla_address]) != static_cast<int>(eth_alen)) return -EINVAL;
    if (!is_valid_ether_addr(static_cast<const uint8_t*>(nla_data(tb[ifla_address])))) return -EADDRNOTAVAIL;
  }
  return 0;
}

static rtnl_link_ops dummy_link_ops = {
    .kind = "dummy",
    .priv_size = 0,
    .setup = dummy_setup,
    .maxtype = 0,
    .validate = dummy_validate,
    .newlink = nullptr,
    .dellink = nullptr,
};

module_param(numdummies, int, 0);
MODULE_PARM_DESC(numdummies, "Number of dummy pseudo devices");

static int dummy_init_one(void) {
  net_device* dev = alloc_netdev_mqs(0, "dummy%d", net_name_enum, dummy_setup, 1, 1);
  if (!dev) return -ENOMEM;

  dev->rtnl_link_ops = &dummy_link_ops;
  int err = register_netdevice(dev);
  if (err < 0) free_netdev(dev);
  return err;
}

extern "C" int dummy_init_module(void) {
  int err = rtnl_link_register(&dummy_link_ops);
  if (err < 0) return err;

  rtnl_lock();
  for (int i = 0; i < numdummies && !err; i++) {
    err = dummy_init_one();
    cond_resched();
  }
  rtnl_unlock();

  if (err < 0) rtnl_link_unregister(&dummy_link_ops);  // also deletes the devices made
  return err;
}

extern "C" void dummy_cleanup_module(void) { rtnl_link_unregister(&dummy_link_ops); }

module_init(dummy_init_module);
module_exit(dummy_cleanup_module);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Dummy netdevice driver which discards all packets sent to it");
MODULE_ALIAS("rtnl-link-dummy");
