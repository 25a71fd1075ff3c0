/*
 * Sends frames through a real registered device whose driver records how many threads are inside
 * it and can be told to answer busy. The fixture registers the device before each test and
 * unregisters it afterwards, both under the rtnl lock.
 */
#include "transmit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "error_numbers.h"
#include "net_device_control.h"
#include "rtnl.h"
#include "socket.h"

namespace host {
namespace {

std::atomic<int> inside{0};
std::atomic<int> most_inside{0};
std::atomic<int> busy_answers{0};

netdev_tx_t watched_xmit(sk_buff* skb, net_device*) {
  // fetch_add returns the count before this call, so the addition includes the caller: two
  // overlapping calls see 1 and 2.
  int now = inside.fetch_add(1) + 1;
  int seen = most_inside.load();
  // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
  // another thread has stored a value at least as large.
  while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
  }
  for (int spin = 0; spin < 200; ++spin) asm volatile("" ::: "memory");  // stay inside a while
  inside.fetch_sub(1);
  if (busy_answers.load() > 0) {
    busy_answers.fetch_sub(1);
    return netdev_tx_busy;  // the frame stays the caller's
  }
  consume_skb(skb);
  return netdev_tx_ok;
}

net_device_ops make_watched_ops() {
  net_device_ops ops{};
  ops.ndo_start_xmit = watched_xmit;
  return ops;
}
const net_device_ops watched_ops = make_watched_ops();

void watched_setup(net_device* dev) {
  ether_setup(dev);
  dev->netdev_ops = &watched_ops;
  const uint8_t address[] = {0x02, 0, 0, 0, 0, 9};
  dev_addr_mod(dev, 0, address, 6);
  dev->needs_free_netdev = 1;
}

class Transmit : public ::testing::Test {
 protected:
  void SetUp() override {
    RtnlGuard guard;
    dev_ = alloc_netdev_mqs(0, "watched", net_name_user, watched_setup, 1, 1);
    ASSERT_EQ(register_netdevice(dev_), 0);
  }
  void TearDown() override {
    RtnlGuard guard;
    unregister_netdevice(dev_);
  }
  // sock_alloc_send_skb leaves the device unset, so it is filled in before the frame is handed
  // over.
  int send(sock* sk) {
    sk_buff* skb = sock_alloc_send_skb(sk, 50);
    skb->dev = dev_;
    return dev_queue_xmit(skb);
  }
  net_device* dev_ = nullptr;
};

TEST_F(Transmit, DropsWhatADownDeviceOrABusyDriverCannotTake) {
  sock sk;
  EXPECT_EQ(send(&sk), -ENETDOWN);
  ASSERT_EQ(dev_open(dev_), 0);
  // One busy answer only: the next send is refused and the one after it goes through.
  busy_answers = 1;
  EXPECT_EQ(send(&sk), netdev_tx_busy);
  EXPECT_EQ(send(&sk), netdev_tx_ok);
  // One frame was dropped because the device was down, the other after the busy answer; the device
  // counted the same two.
  EXPECT_EQ(sk.frames_dropped.load(), 2u);
  EXPECT_EQ(sk.frames_consumed.load(), 1u);
  EXPECT_EQ(dev_get_stats(dev_).tx_dropped, 2u);

  // Without a device the frame is still freed, which the in-flight count of 0 confirms.
  sk_buff* nowhere = sock_alloc_send_skb(&sk, 10);
  EXPECT_EQ(dev_queue_xmit(nowhere), -ENODEV);
  EXPECT_EQ(sk.frames_in_flight.load(), 0u);
}

TEST_F(Transmit, SerializesADriverThatIsNotLockless) {
  ASSERT_EQ(dev_open(dev_), 0);
  // The counter is shared by the whole program and may hold a value from an earlier test.
  most_inside = 0;
  sock sk;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) ASSERT_EQ(send(&sk), netdev_tx_ok);
    });
  for (auto& s : senders) s.join();
  // Exactly 1 shows both that the driver ran and that no two of the 8000 calls overlapped.
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_EQ(sk.frames_consumed.load(), 8000u);
}

}  // namespace
}  // namespace host
