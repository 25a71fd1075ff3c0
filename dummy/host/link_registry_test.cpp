/*
 * Exercises the creation and deletion of links through registered kinds, and the attribute streams
 * that carry a request. Three file-level kinds share one setup function: one relies on defaults,
 * one vetoes a request by its attributes, and one supplies its own create and delete hooks, which
 * count their calls in globals. The fixture registers all three before a test and unregisters them
 * afterwards, then expects that no device is left. The stream test needs no kinds and runs outside
 * the fixture.
 */
#include "link_registry.h"

#include <gtest/gtest.h>

#include <cstring>

#include "error_numbers.h"
#include "kernel_log.h"
#include "module_loader.h"
#include "net_device_control.h"
#include "rtnl.h"
#include "socket_buffer.h"

namespace host {
namespace {

netdev_tx_t discard(sk_buff* skb, net_device*) {
  // Returning netdev_tx_ok tells the stack that the driver has taken the buffer, so it must be
  // consumed here or it would leak.
  consume_skb(skb);
  return netdev_tx_ok;
}

net_device_ops make_test_ops() {
  net_device_ops ops{};
  ops.ndo_start_xmit = discard;
  return ops;
}
const net_device_ops test_ops = make_test_ops();

void test_setup(net_device* dev) {
  ether_setup(dev);
  dev->netdev_ops = &test_ops;
  // Asks for the device to be freed once it is unregistered, which is why no test here frees a
  // device itself.
  dev->needs_free_netdev = 1;
}

// Refuses links with an MTU attribute, explaining why.
int refuse_mtu(nlattr* tb[], nlattr*[], netlink_ext_ack* extack) {
  if (tb[ifla_mtu]) {
    // The text comes back in the kernel log behind the kind's name, as "picky: no MTU please".
    extack->msg = "no MTU please";
    return -EINVAL;
  }
  return 0;
}

int newlink_calls = 0;
int dellink_calls = 0;
int counting_newlink(net_device* dev, nlattr*[], nlattr*[], netlink_ext_ack*) {
  ++newlink_calls;
  // A kind with its own newlink has to register the device itself; the result is passed on, so a
  // failed registration reaches the caller of new_link.
  return register_netdevice(dev);
}
void counting_dellink(net_device* dev) {
  ++dellink_calls;
  unregister_netdevice(dev);
}

rtnl_link_ops plain_kind = {.kind = "plain",
                            .priv_size = 0,
                            .setup = test_setup,
                            .maxtype = 0,
                            .validate = nullptr,
                            .newlink = nullptr,
                            .dellink = nullptr};
rtnl_link_ops picky_kind = {.kind = "picky",
                            .priv_size = 0,
                            .setup = test_setup,
                            .maxtype = 0,
                            .validate = refuse_mtu,
                            .newlink = nullptr,
                            .dellink = nullptr};
rtnl_link_ops hooked_kind = {.kind = "hooked",
                             .priv_size = 0,
                             .setup = test_setup,
                             .maxtype = 0,
                             .validate = nullptr,
                             .newlink = counting_newlink,
                             .dellink = counting_dellink};

class LinkRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    set_module_directory("");
    for (rtnl_link_ops* ops : {&plain_kind, &picky_kind, &hooked_kind}) ASSERT_EQ(rtnl_link_register(ops), 0);
  }
  void TearDown() override {
    // Unregistering a kind also deletes its devices, so tests may leave links of these kinds
    // behind. Only a device without a kind must be removed by the test that made it.
    for (rtnl_link_ops* ops : {&plain_kind, &picky_kind, &hooked_kind}) rtnl_link_unregister(ops);
    EXPECT_EQ(device_names(), std::vector<std::string>{});
  }
};

TEST_F(LinkRegistry, RegistersEachKindOnce) {
  EXPECT_TRUE(link_kind_registered("plain"));
  EXPECT_EQ(rtnl_link_register(&plain_kind), -EEXIST);
  rtnl_link_ops nameless = {};
  EXPECT_EQ(rtnl_link_register(&nameless), -EINVAL);
  EXPECT_FALSE(link_kind_registered("absent"));
}

TEST_F(LinkRegistry, CreatesLinksNamedByTheUserOrNumberedAfterTheKind) {
  // An empty request gets its name from the kind and a number, so these two calls yield plain0 and
  // plain1.
  int first = new_link("plain", {});
  int second = new_link("plain", {});
  LinkRequest named;
  named.name = "mine";
  int third = new_link("plain", named);
  ASSERT_GT(first, 0);
  EXPECT_GT(second, first);
  EXPECT_GT(third, second);
  EXPECT_EQ(device_names(), (std::vector<std::string>{"plain0", "plain1", "mine"}));
  EXPECT_EQ(dev_get_by_name("plain0")->name_assign_type, net_name_enum);
  EXPECT_EQ(dev_get_by_name("mine")->name_assign_type, net_name_user);
  EXPECT_EQ(dev_get_by_name("mine")->rtnl_link_ops, &plain_kind);
  EXPECT_EQ(dev_get_by_name("mine")->ifindex, third);
  // The request still carries the name "mine", which the third link holds.
  EXPECT_EQ(new_link("plain", named), -EEXIST);
}

TEST_F(LinkRegistry, ChecksAttributesAgainstTheDevice) {
  struct Case {
    const char* what;
    const char* kind;
    LinkRequest request;
    int error;
  };
  LinkRequest short_address;
  // Five bytes, one fewer than the six of an Ethernet address.
  short_address.address = std::vector<uint8_t>{2, 1, 1, 1, 1};
  LinkRequest long_address;
  // 33 bytes, one more than the 32 a device address can have.
  long_address.address = std::vector<uint8_t>(33, 2);
  LinkRequest long_name;
  // 16 characters need 17 bytes with the terminator, one more than an interface name may take.
  long_name.name = "sixteen-chars-xx";
  LinkRequest small_mtu;
  // Ethernet's minimum is 68, so 67 is the largest value that must fail.
  small_mtu.mtu = 67;
  LinkRequest good_mtu;
  good_mtu.mtu = 1400;
  clear_kernel_log();
  for (const Case& c :
       {Case{"address shorter than the device's", "plain", short_address, -EINVAL},
        Case{"address longer than any", "plain", long_address, -EINVAL},
        Case{"name too long", "plain", long_name, -EINVAL}, Case{"MTU below the minimum", "plain", small_mtu, -EINVAL},
        Case{"refused by the kind", "picky", good_mtu, -EINVAL}}) {
    EXPECT_EQ(new_link(c.kind, c.request), c.error) << c.what;
    // A refused request must not leave a half-made device behind.
    EXPECT_EQ(device_names(), std::vector<std::string>{}) << c.what;
  }
  // Reads the last log line, so the "picky" case has to stay last in the list above.
  EXPECT_EQ(kernel_log().back(), "picky: no MTU please");
  ASSERT_GT(new_link("plain", good_mtu), 0);
  EXPECT_EQ(dev_get_by_name("plain0")->mtu, 1400u);
}

TEST_F(LinkRegistry, UnregisteringAKindDeletesOnlyItsDevices) {
  ASSERT_GT(new_link("plain", {}), 0);
  ASSERT_GT(new_link("picky", {}), 0);
  ASSERT_GT(new_link("plain", {}), 0);
  rtnl_link_unregister(&plain_kind);
  EXPECT_FALSE(link_kind_registered("plain"));
  EXPECT_EQ(device_names(), std::vector<std::string>{"picky0"});
  // The kind is registered again because TearDown unregisters all three.
  ASSERT_EQ(rtnl_link_register(&plain_kind), 0);
}

TEST_F(LinkRegistry, KindOperationsReplaceTheDefaults) {
  // The counters are globals and keep their values when the test is repeated in one process.
  newlink_calls = dellink_calls = 0;
  ASSERT_GT(new_link("hooked", {}), 0);
  EXPECT_EQ(newlink_calls, 1);
  EXPECT_EQ(delete_link("hooked0"), 0);
  EXPECT_EQ(dellink_calls, 1);
  EXPECT_EQ(device_names(), std::vector<std::string>{});
}

TEST_F(LinkRegistry, DeletesOnlyLinksThatExistAndHaveAKind) {
  EXPECT_EQ(delete_link("nothing"), -ENODEV);
  net_device* dev;
  {
    // The guard covers allocation and registration and ends with this block, so delete_link below
    // runs without it. The direct unregister at the end takes a guard of its own.
    RtnlGuard guard;
    dev = alloc_netdev_mqs(0, "kindless", net_name_user, test_setup, 1, 1);
    ASSERT_EQ(register_netdevice(dev), 0);
  }
  EXPECT_EQ(delete_link("kindless"), -EOPNOTSUPP);
  RtnlGuard guard;
  unregister_netdevice(dev);
}

TEST_F(LinkRegistry, UnknownKindWithoutAModuleIsNotSupported) { EXPECT_EQ(new_link("nokind", {}), -EOPNOTSUPP); }

TEST(LinkAttributes, RefusesMalformedStreams) {
  nlattr* tb[ifla_max + 1];
  struct Case {
    const char* what;
    std::vector<uint8_t> stream;
    int error;
  };
  // Each attribute starts with a two-byte length, header included, and a two-byte type, low byte
  // first. The name case has length 7, four header bytes plus "abc", so the zero after it is
  // padding and does not count as a terminator. Type 99 is accepted and ignored.
  for (const Case& c : {Case{"length below the header", {2, 0, 1, 0}, -EINVAL},
                        Case{"length beyond the stream", {12, 0, 1, 0, 2, 0, 0, 0}, -EINVAL},
                        Case{"name not terminated", {7, 0, 3, 0, 'a', 'b', 'c', 0}, -EINVAL},
                        Case{"MTU of two bytes", {6, 0, 4, 0, 1, 2, 0, 0}, -EINVAL},
                        Case{"unknown attribute", {5, 0, 99, 0, 1, 0, 0, 0}, 0}, Case{"empty", {}, 0}}) {
    // The parser takes a non-const stream, so each case works on a copy.
    std::vector<uint8_t> stream = c.stream;
    EXPECT_EQ(parse_link_attributes(stream, tb), c.error) << c.what;
  }
  LinkRequest request;
  request.address = std::vector<uint8_t>{2, 3, 4, 5, 6, 7};
  request.name = "x";
  std::vector<uint8_t> stream = link_attributes(request);
  ASSERT_EQ(parse_link_attributes(stream, tb), 0);
  ASSERT_NE(tb[ifla_address], nullptr);
  // Four header bytes and six address bytes; the two bytes of padding up to 12 are not counted in
  // the length.
  EXPECT_EQ(tb[ifla_address]->nla_len, 10);
  EXPECT_STREQ(static_cast<const char*>(nla_data(tb[ifla_ifname])), "x");
  // An attribute that was not sent has a null entry, although tb was already used for the cases
  // above.
  EXPECT_EQ(tb[ifla_mtu], nullptr);
}

}  // namespace
}  // namespace host
