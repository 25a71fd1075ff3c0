/*
 * Follows frames from allocation to their last reference and checks what the sending socket
 * learns: its counters, the flags and keys its frames carry, and the timestamps in its error
 * queue.
 */
#include <gtest/gtest.h>

#include "net_device.h"
#include "socket.h"

namespace host {
namespace {

TEST(SocketBuffer, LastReferenceFreesAndTellsTheSocketHow) {
  sock sk;
  sk_buff* consumed = sock_alloc_send_skb(&sk, 100);
  sk_buff* dropped = sock_alloc_send_skb(&sk, 100);
  EXPECT_EQ(sk.frames_in_flight.load(), 2u);
  EXPECT_EQ(consumed->len, 100u);
  // The second reference makes the first consume_skb below a mere decrement: neither the consumed
  // nor the in-flight counter changes until the other one.
  skb_get(consumed);
  consume_skb(consumed);
  EXPECT_EQ(sk.frames_consumed.load(), 0u) << "a reference is still held";
  consume_skb(consumed);
  kfree_skb(dropped);
  EXPECT_EQ(sk.frames_consumed.load(), 1u);
  EXPECT_EQ(sk.frames_dropped.load(), 1u);
  EXPECT_EQ(sk.frames_in_flight.load(), 0u);
  consume_skb(nullptr);
  kfree_skb(nullptr);
}

TEST(SocketBuffer, SocketOptionsDecideWhetherFramesAskForTimestamps) {
  sock quiet;
  sock stamping;
  stamping.tsflags = sof_timestamping_tx_software;
  // Keys start at 0 on a new socket and rise by one per frame, so the loop counter is the expected
  // key.
  for (uint32_t key = 0; key < 3; ++key) {
    sk_buff* a = sock_alloc_send_skb(&quiet, 10);
    sk_buff* b = sock_alloc_send_skb(&stamping, 10);
    EXPECT_EQ(skb_shinfo(a)->tx_flags, 0);
    EXPECT_EQ(skb_shinfo(b)->tx_flags, skbtx_sw_tstamp);
    EXPECT_EQ(skb_shinfo(b)->tskey, key);
    consume_skb(a);
    consume_skb(b);
  }
}

TEST(SocketBuffer, TimestampsReachTheSendersErrorQueue) {
  sock sk;
  sk.tsflags = sof_timestamping_tx_hardware;
  sk_buff* skb = sock_alloc_send_skb(&sk, 64);
  // sock_alloc_send_skb sets a flag for the software option only, so the test asks for the
  // hardware timestamp itself.
  skb_shinfo(skb)->tx_flags |= skbtx_hw_tstamp;
  skb_shared_hwtstamps hw{123456789};
  skb_tstamp_tx(skb, &hw);
  auto report = sk.read_error_queue();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->hardware);
  EXPECT_EQ(report->nanoseconds, 123456789);
  EXPECT_EQ(report->length, 64u);
  EXPECT_EQ(report->requested_by, skbtx_hw_tstamp);
  // Reading removed the only report.
  EXPECT_FALSE(sk.read_error_queue());
  consume_skb(skb);

  sk_buff* orphan = alloc_skb(64);
  skb_tstamp_tx(orphan, nullptr);  // no socket: nobody to tell, nothing happens
  consume_skb(orphan);
}

}  // namespace
}  // namespace host
