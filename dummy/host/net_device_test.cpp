/*
 * Exercises device registration, naming, configuration and removal through the control interface,
 * using a small Ethernet-like driver that throws frames away. make_device and remove_device take
 * the rtnetlink lock themselves, so a test must not already hold it when calling them. Tests share
 * one device table, which the fixture empties after each test. Devices made with ethernet_setup
 * free their own record on removal, so a pointer to one must not be used afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "error_numbers.h"
#include "fault_injection.h"
#include "kernel_log.h"
#include "net_device_control.h"
#include "rtnl.h"
#include "socket_buffer.h"

namespace host {
namespace {

netdev_tx_t discard(sk_buff* skb, net_device*) {
  consume_skb(skb);
  return netdev_tx_ok;
}

// Null slots matter as much as filled ones: the missing carrier operation is what makes
// dev_change_carrier return -EOPNOTSUPP below.
const net_device_ops ethernet_ops = {.ndo_init = nullptr,
                                     .ndo_uninit = nullptr,
                                     .ndo_open = nullptr,
                                     .ndo_stop = nullptr,
                                     .ndo_start_xmit = discard,
                                     .ndo_set_rx_mode = nullptr,
                                     .ndo_set_mac_address = eth_mac_addr,
                                     .ndo_validate_addr = eth_validate_addr,
                                     .ndo_change_mtu = nullptr,
                                     .ndo_get_stats64 = nullptr,
                                     .ndo_change_carrier = nullptr};

void ethernet_setup(net_device* dev) {
  ether_setup(dev);
  dev->netdev_ops = &ethernet_ops;
  // The low bit of the first octet is clear, so this is a unicast address that lets dev_open
  // succeed; a test wanting a bad address must overwrite it.
  const uint8_t address[] = {0x02, 0, 0, 0, 0, 1};
  dev_addr_mod(dev, 0, address, sizeof address);
  dev->needs_free_netdev = 1;
}

// Registers a device under the lock: the device, or null with *error set.
net_device* make_device(const char* name, int* error = nullptr, void (*setup)(net_device*) = ethernet_setup) {
  RtnlGuard guard;
  net_device* dev = alloc_netdev_mqs(0, name, net_name_user, setup, 1, 1);
  // A null error code cannot tell the steps apart, so failed allocation is mapped to -ENOMEM while
  // registration reports its own code.
  int err = dev ? register_netdevice(dev) : -ENOMEM;
  if (err) {
    // A record that failed to register still belongs to the caller. This is also reached with a
    // null dev after a failed allocation, as with "f3" below.
    free_netdev(dev);
    dev = nullptr;
  }
  if (error) *error = err;
  return dev;
}

void remove_device(const std::string& name) {
  RtnlGuard guard;
  // Lookup and removal share one hold of the lock, so the device cannot vanish between them; an
  // absent name does nothing.
  if (net_device* dev = find_device_locked(name)) unregister_netdevice(dev);
}

class NetDevice : public ::testing::Test {
 protected:
  void TearDown() override {
    // An injected failure that was never reached would otherwise carry over into the next test.
    clear_netdev_failures();
    // The names are a copy, so removing devices does not disturb the loop.
    for (const std::string& name : device_names()) remove_device(name);
  }
};

TEST_F(NetDevice, NumbersTemplatesFromTheLowestFreeNumber) {
  for (const char* expected : {"eth0", "eth1", "eth2"}) {
    net_device* dev = make_device("eth%d");
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(dev->name, expected);
  }
  remove_device("eth1");
  EXPECT_STREQ(make_device("eth%d")->name, "eth1");
  EXPECT_STREQ(make_device("v%dx")->name, "v0x");
  // Names that only look numbered do not take a number.
  ASSERT_NE(make_device("eth03"), nullptr);
  ASSERT_NE(make_device("eth3x"), nullptr);
  // With 0, 1 and 2 taken, 3 is the lowest free number: "eth03" is not how 3 is written and
  // "eth3x" has a tail, so neither claims it.
  EXPECT_STREQ(make_device("eth%d")->name, "eth3");
  // Order follows the interface index, not the name: the second "eth1" was registered after "eth2"
  // and so comes after it.
  EXPECT_EQ(device_names(), (std::vector<std::string>{"eth0", "eth2", "eth1", "v0x", "eth03", "eth3x", "eth3"}));
}

TEST_F(NetDevice, RefusesTakenAndInvalidNames) {
  ASSERT_NE(make_device("taken"), nullptr);
  struct Case {
    const char* name;
    int error;
  };
  // An error other than -ENOMEM shows that allocation accepted the name and registration refused
  // it.
  for (Case c : {Case{"taken", -EEXIST}, Case{"", -EINVAL}, Case{".", -EINVAL}, Case{"..", -EINVAL},
                 Case{"a/b", -EINVAL}, Case{"a:b", -EINVAL}, Case{"a b", -EINVAL}, Case{"eth%d%d", -EINVAL},
                 Case{"eth%s", -EINVAL}, Case{"eth%", -EINVAL}}) {
    int error = 0;
    EXPECT_EQ(make_device(c.name, &error), nullptr) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  // Names that do not fit the record are refused at allocation.
  RtnlGuard guard;
  // Sixteen characters plus the NUL need 17 bytes, one more than ifnamsiz.
  EXPECT_EQ(alloc_netdev_mqs(0, "sixteen-chars-xx", net_name_user, ethernet_setup, 1, 1), nullptr);
  EXPECT_EQ(alloc_netdev_mqs(0, "noqueues", net_name_user, ethernet_setup, 0, 1), nullptr);
}

TEST_F(NetDevice, RegistrationNeedsTheRtnetlinkLock) {
  clear_kernel_log();
  net_device* dev = alloc_netdev_mqs(0, "nolock", net_name_user, ethernet_setup, 1, 1);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(register_netdevice(dev), -EINVAL);
  ASSERT_FALSE(kernel_log().empty());
  EXPECT_NE(kernel_log().back().find("RTNL: assertion failed at register_netdevice"), std::string::npos);
  EXPECT_EQ(dev_get_by_name("nolock"), nullptr);
  free_netdev(dev);
}

TEST_F(NetDevice, EthernetDefaults) {
  net_device* dev = make_device("e0");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->type, arphrd_ether);
  EXPECT_EQ(dev->hard_header_len, 14);
  EXPECT_EQ(dev->addr_len, 6);
  EXPECT_EQ(dev->mtu, 1500u);
  EXPECT_EQ(dev->min_mtu, 68u);
  EXPECT_EQ(dev->max_mtu, 1500u);
  EXPECT_EQ(dev->tx_queue_len, 1000u);
  EXPECT_EQ(dev->flags, iff_broadcast | iff_multicast);
  EXPECT_TRUE(dev->priv_flags & iff_tx_skb_sharing);
  const uint8_t broadcast[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(std::memcmp(dev->broadcast, broadcast, 6), 0);
  EXPECT_EQ(dev->reg_state, netreg_registered);
  EXPECT_GT(dev->ifindex, 0);

  // Both limits are inclusive: 68 and 1500 pass, 67 and 1501 do not.
  for (auto [mtu, error] : {std::pair{67, -EINVAL}, std::pair{68, 0}, std::pair{1500, 0}, std::pair{1501, -EINVAL},
                            std::pair{-1, -EINVAL}}) {
    EXPECT_EQ(dev_set_mtu(dev, mtu), error) << mtu;
  }
  // The last accepted value was 1500, so the refused 1501 and -1 left the field untouched.
  EXPECT_EQ(dev->mtu, 1500u);
}

TEST_F(NetDevice, AddressChangesFollowTheDeviceRules) {
  net_device* dev = make_device("e0");
  ASSERT_NE(dev, nullptr);
  const uint8_t unicast[] = {0x02, 1, 2, 3, 4, 5};
  // 0x03 has the group bit set in its first octet, which a device's own address may not have.
  const uint8_t multicast[] = {0x03, 1, 2, 3, 4, 5};
  EXPECT_EQ(dev_set_mac_address(dev, unicast, 5), -EINVAL);
  EXPECT_EQ(dev_set_mac_address(dev, multicast, 6), -EADDRNOTAVAIL);
  EXPECT_EQ(dev_set_mac_address(dev, unicast, 6), 0);
  EXPECT_EQ(dev->addr_assign_type, net_addr_set);
  ASSERT_EQ(dev_open(dev), 0);
  // Up, and without live address changes: busy.
  EXPECT_EQ(dev_set_mac_address(dev, unicast, 6), -EBUSY);
  dev->priv_flags |= iff_live_addr_change;
  EXPECT_EQ(dev_set_mac_address(dev, unicast, 6), 0);
}

TEST_F(NetDevice, OpeningChecksTheAddress) {
  net_device* dev = make_device("e0");
  ASSERT_NE(dev, nullptr);
  const uint8_t zero[6] = {};
  // dev_addr_mod stores the zero address without validating it, leaving dev_open to refuse it.
  dev_addr_mod(dev, 0, zero, 6);
  EXPECT_EQ(dev_open(dev), -EADDRNOTAVAIL);
  EXPECT_FALSE(dev->flags & iff_up);
  EXPECT_EQ(dev->operstate, if_oper_down);
}

TEST_F(NetDevice, OptionalOperationsAreRefusedOrDefaulted) {
  net_device* dev = make_device("e0");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev_change_carrier(dev, false), -EOPNOTSUPP);
  EXPECT_EQ(dev_change_proto_down(dev, true), -EOPNOTSUPP);
  ethtool_ts_info info;
  ASSERT_EQ(dev_ethtool_get_ts_info(dev, &info), 0);
  EXPECT_EQ(info.cmd, ethtool_get_ts_info);
  // The setup installs no ethtool operations, so this is the layer's default answer: software
  // receive stamps, no transmit stamps and no hardware clock.
  EXPECT_EQ(info.so_timestamping, sof_timestamping_rx_software | sof_timestamping_software);
  EXPECT_EQ(info.phc_index, -1);
  rtnl_link_stats64 stats = dev_get_stats(dev);
  EXPECT_EQ(stats.tx_packets, 0u);
}

TEST_F(NetDevice, OwnerFreesADeviceThatDoesNotFreeItself) {
  auto keep_setup = [](net_device* dev) {
    ethernet_setup(dev);
    dev->needs_free_netdev = 0;
  };
  net_device* dev = make_device("kept", nullptr, keep_setup);
  ASSERT_NE(dev, nullptr);
  clear_kernel_log();
  free_netdev(dev);  // still registered: refused
  EXPECT_NE(kernel_log().back().find("free_netdev on a registered device refused"), std::string::npos);
  EXPECT_EQ(dev_get_by_name("kept"), dev);
  remove_device("kept");
  // Reading the record after removal is valid only because needs_free_netdev was cleared; the
  // owner still has to free it.
  EXPECT_EQ(dev->reg_state, netreg_unregistered);
  EXPECT_EQ(dev_get_by_name("kept"), nullptr);
  free_netdev(dev);
}

TEST_F(NetDevice, InjectedFailuresHitTheChosenCall) {
  // The count selects the second registration from here: "f0" passes, "f1" fails, and "f2" passes
  // because the failure fires once.
  inject_netdev_failure(NetdevStep::register_device, 2, -EBUSY);
  int error = 0;
  EXPECT_NE(make_device("f0", &error), nullptr);
  EXPECT_EQ(make_device("f1", &error), nullptr);
  EXPECT_EQ(error, -EBUSY);
  EXPECT_NE(make_device("f2", &error), nullptr);
  // Counting starts at the injection, so the earlier allocations do not matter and the next one
  // fails.
  inject_netdev_failure(NetdevStep::allocate, 1, 0);
  EXPECT_EQ(make_device("f3", &error), nullptr);
  EXPECT_EQ(error, -ENOMEM);
  EXPECT_EQ(device_names(), (std::vector<std::string>{"f0", "f2"}));
}

}  // namespace
}  // namespace host
