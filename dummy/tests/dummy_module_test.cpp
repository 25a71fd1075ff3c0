// The dummy module loaded into the host layer, seen the way a user of the
// kernel sees it: devices made at load and on request, their setup, links
// with and without addresses, carrier, statistics, timestamps, unload.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include "dummy_fixture.h"
#include "host/error_numbers.h"
#include "host/module_info.h"
#include "host/per_cpu_area.h"
#include "host/rtnl.h"
#include "host/socket.h"
#include "host/transmit.h"

namespace dummy_test {
namespace {

using host::dev_get_by_name;

// The address type has to say random as well, so an address given by a user fails here even when
// its bits fit. Of the first byte, bit 0x01 must be clear (not multicast) and bit 0x02 set
// (locally administered): a first byte of 0x02 passes, 0x01 and 0x00 do not.
bool random_local_unicast(const net_device* dev) {
  return dev->addr_assign_type == net_addr_random && !is_multicast_ether_addr(dev->dev_addr) &&
         is_local_ether_addr(dev->dev_addr) && !is_zero_ether_addr(dev->dev_addr);
}

// The names are the complete list of devices expected after the load, in the order device_names()
// gives them; an empty list means the load succeeds and makes none.
struct LoadCase {
  const char* params;
  std::vector<std::string> names;
};

class DummyLoadTest : public DummyTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(DummyLoadTest, CreatesNumdummiesDevicesAndRegistersTheKind) {
  load(GetParam().params);
  EXPECT_TRUE(host::link_kind_registered("dummy"));
  // The whole list is compared, so a surplus device fails as a missing one does. It has to be an
  // ASSERT: the loop below looks each name up and uses the result without a null check.
  ASSERT_EQ(host::device_names(), GetParam().names);
  // Starting from 0 demands that the first index is positive and that each later device has a
  // higher one than the device before it.
  int previous_index = 0;
  for (const std::string& name : GetParam().names) {
    net_device* dev = dev_get_by_name(name);
    EXPECT_GT(dev->ifindex, previous_index) << name;
    previous_index = dev->ifindex;
    EXPECT_EQ(dev->name_assign_type, net_name_enum) << name;
    EXPECT_TRUE(random_local_unicast(dev)) << name;
    // Every device must point to the same operations as the first one. With an empty list the loop
    // does not run, so names[0] is not read.
    EXPECT_EQ(dev->rtnl_link_ops, dev_get_by_name(GetParam().names[0])->rtnl_link_ops);
  }
}

// Without parameters one device is made. A negative count is not an error: -2 loads the module and
// registers the kind just as 0 does, with no devices.
INSTANTIATE_TEST_SUITE_P(Numdummies, DummyLoadTest,
                         ::testing::Values(LoadCase{"numdummies=0", {}}, LoadCase{"", {"dummy0"}},
                                           LoadCase{"numdummies=3", {"dummy0", "dummy1", "dummy2"}},
                                           LoadCase{"numdummies=-2", {}}));

TEST_F(DummyTest, SetsUpEachDeviceAsADiscardingEthernetDevice) {
  load("numdummies=2");
  // The second device is there for comparison: it shows below what devices of the kind share and
  // what each has for itself, and later takes the unusable address.
  net_device* dev = dev_get_by_name("dummy0");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->type, arphrd_ether);
  EXPECT_EQ(dev->addr_len, eth_alen);
  // An exact comparison, so the device must also be down and without the multicast flag that
  // Ethernet setup normally gives. The private flags below are masked instead, and other bits
  // there do not matter.
  EXPECT_EQ(dev->flags, iff_broadcast | iff_noarp);
  EXPECT_EQ(dev->priv_flags & (iff_live_addr_change | iff_no_queue | iff_lltx),
            iff_live_addr_change | iff_no_queue | iff_lltx);
  EXPECT_EQ(dev->features, 0x64fdd0069u);
  EXPECT_EQ(dev->hw_features, 0x64fdd0069u);
  EXPECT_EQ(dev->hw_enc_features, 0x64fdd0069u);
  EXPECT_EQ(dev->mtu, 1500u);
  EXPECT_EQ(dev->needs_free_netdev, 1);
  EXPECT_EQ(dev->change_proto_down, 1);
  EXPECT_EQ(dev->pcpu_stat_type, netdev_pcpu_stat_lstats);
  // The counters must exist before the device is first opened.
  EXPECT_NE(dev->lstats, nullptr);
  // Checked for null first, since two null pointers would pass the comparison that follows. That
  // comparison wants one lock key for both devices, not one per device.
  ASSERT_NE(dev->qdisc_tx_busylock, nullptr);
  EXPECT_EQ(dev->qdisc_tx_busylock, dev_get_by_name("dummy1")->qdisc_tx_busylock);
  EXPECT_NE(std::memcmp(dev->dev_addr, dev_get_by_name("dummy1")->dev_addr, eth_alen), 0);

  // No MTU limits either way.
  EXPECT_EQ(dev->min_mtu, 0u);
  // A maximum of 0 stands for no upper limit, not for a limit of 0: the call below raises the MTU
  // from 1500 to 65535 and must succeed.
  EXPECT_EQ(dev->max_mtu, 0u);
  EXPECT_EQ(host::dev_set_mtu(dev, 65535), 0);
  EXPECT_EQ(host::dev_set_mtu(dev, 0), 0);

  // The address may change while the device is up, to unicast addresses only.
  ASSERT_EQ(host::dev_open(dev), 0);
  // The lowest bit of the first byte decides: 0x02 has it clear and is unicast, 0x01 has it set
  // and is multicast.
  const uint8_t unicast[] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
  const uint8_t multicast[] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  EXPECT_EQ(host::dev_set_mac_address(dev, unicast, sizeof unicast), 0);
  EXPECT_EQ(std::memcmp(dev->dev_addr, unicast, sizeof unicast), 0);
  EXPECT_EQ(dev->addr_assign_type, net_addr_set);
  EXPECT_EQ(host::dev_set_mac_address(dev, multicast, sizeof multicast), -EADDRNOTAVAIL);

  // A device whose address has become unusable does not come up.
  net_device* other = dev_get_by_name("dummy1");
  const uint8_t zero[eth_alen] = {};
  {
    // dev_addr_mod writes the six bytes from offset 0 directly, past the check that has just
    // refused the multicast address. The guard holds the RTNL lock for this write, and the inner
    // block releases it before dev_open is called.
    host::RtnlGuard guard;
    dev_addr_mod(other, 0, zero, eth_alen);
  }
  EXPECT_EQ(host::dev_open(other), -EADDRNOTAVAIL);
  EXPECT_FALSE(other->flags & iff_up);

  ethtool_ts_info info;
  ASSERT_EQ(host::dev_ethtool_get_ts_info(dev, &info), 0);
  // Equality rules out hardware timestamping flags too, which agrees with the clock index of -1:
  // the device has no hardware clock.
  EXPECT_EQ(info.so_timestamping,
            sof_timestamping_tx_software | sof_timestamping_rx_software | sof_timestamping_software);
  EXPECT_EQ(info.phc_index, -1);
}

// An empty optional sends no address at all, which is different from sending one of the wrong
// length. The error is expected twice, from the kind's own check and from the complete request.
struct LinkCase {
  const char* what;
  std::optional<std::vector<uint8_t>> address;
  int error;  // 0: created
};

class DummyLinkTest : public DummyTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(DummyLinkTest, ChecksTheAddressOfANewLink) {
  // The one device made at load is needed to reach the kind's operations, which are taken from
  // dummy0 below.
  load("numdummies=1");
  host::LinkRequest request;
  request.name = "dtest";
  request.address = GetParam().address;

  // The kind's own check gives the result by itself, whatever the layer
  // checks of the address afterwards.
  std::vector<uint8_t> stream = host::link_attributes(request);
  // Indexed by attribute type up to and including ifla_max, hence one slot more. The entries point
  // to attributes in the stream, so the stream stays in a variable of its own while they are used.
  nlattr* tb[ifla_max + 1];
  ASSERT_EQ(host::parse_link_attributes(stream, tb), 0);
  const rtnl_link_ops* kind = dev_get_by_name("dummy0")->rtnl_link_ops;
  ASSERT_NE(kind, nullptr);
  ASSERT_NE(kind->validate, nullptr);
  netlink_ext_ack extack{};
  EXPECT_EQ(kind->validate(tb, nullptr, &extack), GetParam().error);

  // A positive result is the index of the new device, a negative one an error. After an error no
  // device of that name may remain, and the rest of the test does not apply.
  int result = host::new_link("dummy", request);
  if (GetParam().error) {
    EXPECT_EQ(result, GetParam().error);
    EXPECT_EQ(dev_get_by_name("dtest"), nullptr);
    return;
  }
  ASSERT_GT(result, 0);
  net_device* dev = dev_get_by_name("dtest");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->ifindex, result);
  EXPECT_EQ(dev->name_assign_type, net_name_user);
  // An address from the request must arrive unchanged and be marked as set. Without one the device
  // gets a random address, as those made at load do.
  if (GetParam().address) {
    EXPECT_EQ(std::vector<uint8_t>(dev->dev_addr, dev->dev_addr + eth_alen), *GetParam().address);
    EXPECT_EQ(dev->addr_assign_type, net_addr_set);
  } else {
    EXPECT_TRUE(random_local_unicast(dev));
  }
  // The device is gone after this call, so dev must not be used any more; the check below goes by
  // name.
  EXPECT_EQ(host::delete_link("dtest"), 0);
  EXPECT_EQ(dev_get_by_name("dtest"), nullptr);
}

// A wrong length gives -EINVAL; six bytes that are no usable unicast address give -EADDRNOTAVAIL.
// The five- and seven-byte cases begin with 0x02, so their length alone is what gets them refused.
// The last case begins with 0x00: an address from a user need not be locally administered, unlike
// a random one.
INSTANTIATE_TEST_SUITE_P(
    Addresses, DummyLinkTest,
    ::testing::Values(LinkCase{"none", std::nullopt, 0},
                      LinkCase{"five bytes", std::vector<uint8_t>{0x02, 0x11, 0x22, 0x33, 0x44}, -EINVAL},
                      LinkCase{"seven bytes", std::vector<uint8_t>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, -EINVAL},
                      LinkCase{"multicast", std::vector<uint8_t>{0x01, 0x11, 0x22, 0x33, 0x44, 0x55}, -EADDRNOTAVAIL},
                      LinkCase{"broadcast", std::vector<uint8_t>(6, 0xff), -EADDRNOTAVAIL},
                      LinkCase{"all zero", std::vector<uint8_t>(6, 0x00), -EADDRNOTAVAIL},
                      LinkCase{"unicast", std::vector<uint8_t>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 0},
                      LinkCase{"global unicast", std::vector<uint8_t>{0x00, 0x16, 0x3e, 0x01, 0x02, 0x03}, 0}),
    [](const auto& info) {
      std::string name = info.param.what;
      // Test names may hold only letters, digits and underscores, so "five bytes" becomes
      // "five_bytes". The cast is needed because isalnum is undefined for negative char values.
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST_F(DummyTest, GivesEveryNewDeviceItsOwnRandomLocalUnicastAddress) {
  load("numdummies=4");
  // Four links without a name or address join the four devices made at load, eight in all.
  for (int i = 0; i < 4; ++i) ASSERT_GT(host::new_link("dummy", {}), 0);
  // A set drops duplicates, so its size reaches 8 only when there are eight devices and no two
  // share an address.
  std::set<std::vector<uint8_t>> seen;
  for (const std::string& name : host::device_names()) {
    net_device* dev = dev_get_by_name(name);
    EXPECT_TRUE(random_local_unicast(dev)) << name;
    seen.emplace(dev->dev_addr, dev->dev_addr + eth_alen);
  }
  EXPECT_EQ(seen.size(), 8u);
  // Links made without a name are numbered after the ones made at load.
  EXPECT_EQ(host::device_names().back(), "dummy7");
}

TEST_F(DummyTest, CarrierSwitchSetsTheOperationalState) {
  load("numdummies=1");
  net_device* dev = dev_get_by_name("dummy0");
  ASSERT_EQ(host::dev_open(dev), 0);
  EXPECT_EQ(dev->operstate, if_oper_up);
  struct Step {
    bool carrier;
    unsigned char operstate;
  };
  // The device is up when this begins. Switching the carrier off twice in a row checks that a
  // repeated request succeeds and changes nothing.
  for (Step step : {Step{false, if_oper_down}, Step{true, if_oper_up}, Step{false, if_oper_down},
                    Step{false, if_oper_down}, Step{true, if_oper_up}}) {
    EXPECT_EQ(host::dev_change_carrier(dev, step.carrier), 0);
    EXPECT_EQ(host::netif_carrier_ok(dev), step.carrier);
    EXPECT_EQ(dev->operstate, step.operstate) << "carrier " << step.carrier;
  }
  // The device allows the protocol-down switch, which also takes it down.
  EXPECT_EQ(host::dev_change_proto_down(dev, true), 0);
  // The last step left the carrier on, so this state comes from the protocol-down switch alone;
  // releasing the switch must bring the device back up.
  EXPECT_EQ(dev->operstate, if_oper_down);
  EXPECT_EQ(host::dev_change_proto_down(dev, false), 0);
  EXPECT_EQ(dev->operstate, if_oper_up);
}

TEST_F(DummyTest, CountsFramesSentOnTwoCpus) {
  std::vector<int> cpus = allowed_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "this process may run on only one CPU";
  load("numdummies=1");
  net_device* dev = dev_get_by_name("dummy0");
  ASSERT_EQ(host::dev_open(dev), 0);

  sock sk;
  // Each call sends from a new thread, so pinning does not tie the test's own thread to a CPU. The
  // join comes before the return: the two batches never overlap, and the counters are read when
  // all sending has ended.
  auto send_on = [&](int cpu, int frames) {
    std::thread([&, cpu, frames] {
      // A failed ASSERT leaves only the thread's function. No frames are sent then, and the totals
      // below fail as well.
      ASSERT_TRUE(pin_to_cpu(cpu));
      for (int i = 0; i < frames; ++i) {
        sk_buff* skb = host::sock_alloc_send_skb(&sk, 100);
        skb->dev = dev;
        EXPECT_EQ(host::dev_queue_xmit(skb), netdev_tx_ok);
      }
    }).join();
  };
  send_on(cpus[0], 2);
  send_on(cpus[1], 1);

  rtnl_link_stats64 stats = host::dev_get_stats(dev);
  // Two frames from one CPU and one from the other make 3 frames, and at 100 bytes each 300 bytes.
  EXPECT_EQ(stats.tx_packets, 3u);
  EXPECT_EQ(stats.tx_bytes, 300u);
  EXPECT_EQ(stats.rx_packets, 0u);
  EXPECT_EQ(stats.rx_bytes, 0u);
  EXPECT_EQ(stats.tx_dropped, 0u);
  // The totals hold either way; the split by CPU can be checked only where the per-CPU areas
  // follow the processor a thread runs on.
  if (host::per_cpu_tracks_processor()) {
    EXPECT_EQ(host::dev_lstats_on_cpu(dev, cpus[0]).packets, 2u);
    EXPECT_EQ(host::dev_lstats_on_cpu(dev, cpus[0]).bytes, 200u);
    EXPECT_EQ(host::dev_lstats_on_cpu(dev, cpus[1]).packets, 1u);
    EXPECT_EQ(host::dev_lstats_on_cpu(dev, cpus[1]).bytes, 100u);
  }
  // Every frame was freed as consumed.
  EXPECT_EQ(sk.frames_consumed.load(), 3u);
  EXPECT_EQ(sk.frames_dropped.load(), 0u);
  EXPECT_EQ(sk.frames_in_flight.load(), 0u);
}

TEST_F(DummyTest, StatisticsFillOnlyTheTransmitCounters) {
  load("numdummies=1");
  net_device* dev = dev_get_by_name("dummy0");
  ASSERT_EQ(host::dev_open(dev), 0);
  // One frame of 100 bytes and one of 40 give the 2 packets and 140 bytes expected below.
  for (unsigned int length : {100u, 40u}) {
    sk_buff* skb = host::alloc_skb(length);
    skb->dev = dev;
    ASSERT_EQ(host::dev_queue_xmit(skb), netdev_tx_ok);
  }

  // Whatever the caller put in the other fields stays there.
  constexpr std::size_t fields = sizeof(rtnl_link_stats64) / sizeof(uint64_t);
  // Each field gets a different value, so a counter that is cleared, overwritten or exchanged with
  // another shows up in the comparison.
  uint64_t preset[fields];
  for (std::size_t i = 0; i < fields; ++i) preset[i] = 0x5a5a000000000000ull + i;
  rtnl_link_stats64 stats;
  std::memcpy(&stats, preset, sizeof stats);
  // The driver's own function is called directly, so that it receives the preset values as they
  // are.
  dev->netdev_ops->ndo_get_stats64(dev, &stats);

  rtnl_link_stats64 expected;
  std::memcpy(&expected, preset, sizeof expected);
  // The two counters are assigned, not added to: the result is 2, not the preset value plus 2.
  expected.tx_packets = 2;
  expected.tx_bytes = 140;
  EXPECT_EQ(std::memcmp(&stats, &expected, sizeof stats), 0)
      << "rx_packets " << stats.rx_packets << ", rx_bytes " << stats.rx_bytes << ", tx_packets " << stats.tx_packets
      << ", tx_bytes " << stats.tx_bytes << ", tx_dropped " << stats.tx_dropped;
}

// The socket's flags and the extra flags are two separate ways to ask for a timestamp, used alone
// and together; reported tells whether the socket must then find one in its error queue.
struct TimestampCase {
  const char* what;
  bool with_socket;
  uint32_t socket_tsflags;
  uint8_t extra_tx_flags;
  bool reported;
};

class DummyTimestampTest : public DummyTest, public ::testing::WithParamInterface<TimestampCase> {};

TEST_P(DummyTimestampTest, TimestampsOnlyWhenAsked) {
  load("numdummies=1");
  net_device* dev = dev_get_by_name("dummy0");
  ASSERT_EQ(host::dev_open(dev), 0);
  sock sk;
  // Set before the frame is allocated, so that the socket's request can reach the frame.
  sk.tsflags = GetParam().socket_tsflags;
  sk_buff* skb = GetParam().with_socket ? host::sock_alloc_send_skb(&sk, 60) : host::alloc_skb(60);
  skb_shinfo(skb)->tx_flags |= GetParam().extra_tx_flags;
  // Read before sending, because the frame is given away by then. This is the value the report
  // must repeat, with the extra flags included.
  uint8_t requested = skb_shinfo(skb)->tx_flags;
  skb->dev = dev;
  timespec before;
  // Gives a lower bound for the reported time, on the same clock. Seconds and nanoseconds are
  // joined below: 5 s and 7 ns become 5000000007.
  clock_gettime(CLOCK_REALTIME, &before);
  ASSERT_EQ(host::dev_queue_xmit(skb), netdev_tx_ok);

  auto report = sk.read_error_queue();
  EXPECT_EQ(report.has_value(), GetParam().reported);
  if (report) {
    EXPECT_FALSE(report->hardware);
    EXPECT_GE(report->nanoseconds, before.tv_sec * 1000000000ll + before.tv_nsec);
    EXPECT_EQ(report->length, 60u);
    EXPECT_EQ(report->tskey, 0u);
    EXPECT_EQ(report->requested_by, requested);
  }
  // This matters most for both_ask, where two requests on one frame must still give a single
  // report.
  EXPECT_FALSE(sk.read_error_queue().has_value()) << "one report per frame at most";
}

// The device makes software timestamps only, so a request for a hardware one goes unanswered. A
// frame without a socket has no error queue to report to, even when its flags ask for a timestamp.
INSTANTIATE_TEST_SUITE_P(
    Requests, DummyTimestampTest,
    ::testing::Values(TimestampCase{"not_asked", true, 0, 0, false},
                      TimestampCase{"socket_asks_software", true, sof_timestamping_tx_software, 0, true},
                      TimestampCase{"program_asks", true, 0, skbtx_prog_tstamp, true},
                      TimestampCase{"both_ask", true, sof_timestamping_tx_software, skbtx_prog_tstamp, true},
                      TimestampCase{"hardware_only", true, sof_timestamping_tx_hardware, skbtx_hw_tstamp, false},
                      TimestampCase{"asked_without_socket", false, 0, skbtx_sw_tstamp, false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(DummyTest, DropsFramesForADeviceThatIsDown) {
  load("numdummies=1");
  net_device* dev = dev_get_by_name("dummy0");
  sock sk;
  sk_buff* skb = host::sock_alloc_send_skb(&sk, 100);
  skb->dev = dev;
  // The device was never opened. The frame is used up on this error too and counted as dropped by
  // the socket, so the sender must not free it again.
  EXPECT_EQ(host::dev_queue_xmit(skb), -ENETDOWN);
  rtnl_link_stats64 stats = host::dev_get_stats(dev);
  EXPECT_EQ(stats.tx_packets, 0u);
  EXPECT_EQ(stats.tx_dropped, 1u);
  EXPECT_EQ(sk.frames_dropped.load(), 1u);
  EXPECT_EQ(sk.frames_consumed.load(), 0u);
}

TEST_F(DummyTest, LinkOfTheKindLoadsTheModuleByItsAlias) {
  // A load caused by a link request has no parameter text of its own, so the options are stored
  // beforehand. With numdummies=0 the requested link is the only device; the default would add
  // dummy0 to the list.
  host::set_module_options("dummy", "numdummies=0");
  ASSERT_FALSE(host::module_loaded("dummy"));
  host::LinkRequest request;
  request.name = "dalias";
  EXPECT_GT(host::new_link("dummy", request), 0);
  EXPECT_TRUE(host::module_loaded("dummy"));
  EXPECT_EQ(host::device_names(), std::vector<std::string>{"dalias"});
}

TEST_F(DummyTest, LinkOfAKindNobodyOffersIsRefused) {
  // No module is loaded here, and the request must neither succeed nor leave a device behind.
  EXPECT_EQ(host::new_link("nosuchkind", {}), -EOPNOTSUPP);
  EXPECT_EQ(host::device_names(), std::vector<std::string>{});
}

TEST_F(DummyTest, UnloadDeletesEveryDeviceOfTheKind) {
  load("numdummies=2");
  host::LinkRequest request;
  request.name = "dextra";
  ASSERT_GT(host::new_link("dummy", request), 0);
  // Two devices from the load and one made on request: unloading must delete both sorts.
  ASSERT_EQ(host::device_names().size(), 3u);
  ASSERT_EQ(host::unload_module("dummy"), 0);
  EXPECT_EQ(host::device_names(), std::vector<std::string>{});
  EXPECT_FALSE(host::link_kind_registered("dummy"));
  // And it loads again afterwards, numbering from 0 again.
  load("numdummies=1");
  EXPECT_EQ(host::device_names(), std::vector<std::string>{"dummy0"});
}

// Calls are counted from 1. The error is used for registration only: a failed allocation yields no
// device and no code, and the load then reports -ENOMEM whatever stands here.
struct FailureCase {
  const char* what;
  host::NetdevStep step;
  int nth_call;
  int error;
};

class DummyLoadFailureTest : public DummyTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DummyLoadFailureTest, UndoesEverythingWhenADeviceCannotBeMade) {
  // Must come before the load, which makes its devices at once. With the third registration
  // failing, dummy0 and dummy1 already exist and have to be removed again along with the kind.
  host::inject_netdev_failure(GetParam().step, GetParam().nth_call, GetParam().error);
  std::string why;
  EXPECT_EQ(host::load_module(module_file, "numdummies=3", &why),
            GetParam().step == host::NetdevStep::allocate ? -ENOMEM : GetParam().error)
      << why;
  EXPECT_FALSE(host::module_loaded("dummy"));
  EXPECT_FALSE(host::link_kind_registered("dummy"));
  EXPECT_EQ(host::device_names(), std::vector<std::string>{});
  // Nothing of the failed load stays in the way of the next one.
  host::clear_netdev_failures();
  load("numdummies=3");
  EXPECT_EQ(host::device_names(), (std::vector<std::string>{"dummy0", "dummy1", "dummy2"}));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DummyLoadFailureTest,
    ::testing::Values(FailureCase{"first_registration", host::NetdevStep::register_device, 1, -ENOMEM},
                      FailureCase{"third_registration", host::NetdevStep::register_device, 3, -EEXIST},
                      FailureCase{"second_allocation", host::NetdevStep::allocate, 2, 0}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(DummyTest, KindTakenByAnotherModuleRefusesTheLoadAndMakesNothing) {
  // Static, because the registration refers to this object until it is unregistered at the end of
  // the test.
  static rtnl_link_ops other_dummy = {.kind = "dummy",
                                      .priv_size = 0,
                                      .setup = ether_setup,
                                      .maxtype = 0,
                                      .validate = nullptr,
                                      .newlink = nullptr,
                                      .dellink = nullptr};
  ASSERT_EQ(rtnl_link_register(&other_dummy), 0);
  std::string why;
  EXPECT_EQ(host::load_module(module_file, "numdummies=2", &why), -EEXIST) << why;
  EXPECT_FALSE(host::module_loaded("dummy"));
  EXPECT_EQ(host::device_names(), std::vector<std::string>{});
  // The kind that was there first is left as it was.
  EXPECT_TRUE(host::link_kind_registered("dummy"));
  // Without this the kind would stay taken, and later loads in the same process would be refused.
  rtnl_link_unregister(&other_dummy);
}

TEST_F(DummyTest, AppliesAndRefusesParameters) {
  // A null log means the log is not looked at. The device count is the total after the load
  // attempt, so it is 0 for each refused case.
  struct Case {
    const char* params;
    int error;
    std::size_t devices;
    const char* log;
  };
  // Hexadecimal and quoted numbers are accepted. 4294967296 is 2^32, too large for an int, and
  // gives -ERANGE rather than -EINVAL. An unknown parameter is only logged: the load goes on with
  // the default of one device.
  for (Case c : {Case{"numdummies=0x2", 0, 2, nullptr}, Case{"numdummies=\"4\"", 0, 4, nullptr},
                 Case{"numdummies=abc", -EINVAL, 0, "'abc' invalid for parameter 'numdummies'"},
                 Case{"numdummies", -EINVAL, 0, "invalid for parameter 'numdummies'"},
                 Case{"numdummies=4294967296", -ERANGE, 0, "invalid for parameter 'numdummies'"},
                 Case{"numdummies=\"4", -EINVAL, 0, "dummy: unterminated quote in parameters 'numdummies=\"4'"},
                 Case{"bogus=1", 0, 1, "unknown parameter 'bogus' ignored"}}) {
    // Needed for each case, since several look for the same words: the line logged for
    // numdummies=abc would also satisfy the next case.
    host::clear_kernel_log();
    std::string why;
    EXPECT_EQ(host::load_module(module_file, c.params, &why), c.error) << c.params << ": " << why;
    EXPECT_EQ(host::device_names().size(), c.devices) << c.params;
    if (c.log) {
      bool found = false;
      for (const std::string& line : host::kernel_log()) found = found || line.find(c.log) != std::string::npos;
      EXPECT_TRUE(found) << c.params << ": no log line with " << c.log;
    }
    if (host::module_loaded("dummy")) {
      // Its parameter is not shown to users.
      EXPECT_EQ(host::visible_module_parameters("dummy"), std::vector<std::string>{});
      // Also removes the devices, so the next case counts from none and its load is not refused as
      // a second one.
      ASSERT_EQ(host::unload_module("dummy"), 0);
    }
  }
}

TEST_F(DummyTest, LoadingTwiceIsRefused) {
  load("numdummies=1");
  std::string why;
  // The module already loaded must survive the refusal with its device, and no dummy1 may appear.
  EXPECT_EQ(host::load_module(module_file, "numdummies=1", &why), -EEXIST) << why;
  EXPECT_EQ(host::device_names(), std::vector<std::string>{"dummy0"});
}

}  // namespace
}  // namespace dummy_test
