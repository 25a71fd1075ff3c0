// Sixteen threads, each pinned to a CPU of its own where the machine has
// that many free (round the allowed set otherwise), each sending a million
// frames to one dummy device at once: the totals come out exact.
#include <gtest/gtest.h>

#include <thread>

#include "dummy_fixture.h"
#include "host/per_cpu_area.h"
#include "host/socket.h"
#include "host/transmit.h"

namespace dummy_test {
namespace {

constexpr int threads = 16;
constexpr uint64_t frames_per_thread = 1000000;

TEST_F(DummyTest, SixteenThreadsOfAMillionFramesGiveExactTotals) {
  std::vector<int> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  load("numdummies=1");
  net_device* dev = host::dev_get_by_name("dummy0");
  ASSERT_EQ(host::dev_open(dev), 0);

  std::vector<std::thread> workers;
  std::vector<int> failures(threads, 0);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      if (!pin_to_cpu(cpus[t % cpus.size()])) failures[t] = -1;
      // One frame per thread, sent again and again: the thread keeps a
      // reference, each send gives one up.
      sk_buff* skb = host::alloc_skb(64 + 61 * t);
      skb->dev = dev;
      for (uint64_t i = 0; i < frames_per_thread; ++i)
        if (host::dev_queue_xmit(host::skb_get(skb)) != netdev_tx_ok) ++failures[t];
      host::kfree_skb(skb);
    });
  }
  for (std::thread& w : workers) w.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

  uint64_t expected_bytes = 0;
  for (int t = 0; t < threads; ++t) expected_bytes += frames_per_thread * (64 + 61 * t);
  rtnl_link_stats64 stats = host::dev_get_stats(dev);
  EXPECT_EQ(stats.tx_packets, threads * frames_per_thread);
  EXPECT_EQ(stats.tx_bytes, expected_bytes);
  EXPECT_EQ(stats.tx_dropped, 0u);

  // The per-CPU shares add up to the same totals, and with distinct CPUs
  // each pinned thread's frames sit on its own CPU.
  uint64_t packets = 0;
  for (unsigned int cpu = 0; cpu < host::possible_cpus(); ++cpu)
    packets += host::dev_lstats_on_cpu(dev, cpu).packets;
  EXPECT_EQ(packets, threads * frames_per_thread);
  if (host::per_cpu_tracks_processor() && cpus.size() >= threads) {
    for (int t = 0; t < threads; ++t) {
      EXPECT_EQ(host::dev_lstats_on_cpu(dev, cpus[t]).packets, frames_per_thread) << "cpu " << cpus[t];
      EXPECT_EQ(host::dev_lstats_on_cpu(dev, cpus[t]).bytes, frames_per_thread * (64 + 61 * t));
    }
  }
}

}  // namespace
}  // namespace dummy_test
