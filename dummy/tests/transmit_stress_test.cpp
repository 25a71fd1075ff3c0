// Sixteen threads, each pinned to a CPU of its own where the machine has
// that many free (round the allowed set otherwise), each sending a million
// frames to one dummy device at once: the totals come out exact, also when
// the threads all update one CPU's counters. And threads that go on sending
// while the device is deleted or its module unloaded.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "dummy_fixture.h"
#include "host/error_numbers.h"
#include "host/per_cpu_area.h"
#include "host/rtnl.h"
#include "host/socket.h"
#include "host/transmit.h"

namespace dummy_test {
namespace {

constexpr int threads = 16;
constexpr uint64_t frames_per_thread = 1000000;

uint64_t frame_length(int thread) { return 64 + 61 * thread; }

uint64_t bytes_sent(uint64_t frames) {
  uint64_t bytes = 0;
  for (int t = 0; t < threads; ++t) bytes += frames * frame_length(t);
  return bytes;
}

// Each thread t sends `frames` frames of frame_length(t) bytes, pinned to
// cpus[t] (round the list when it is shorter). Gives, per thread, the sends
// that did not go through (-1: the thread could not be pinned).
std::vector<int> send_from_threads(net_device* dev, const std::vector<int>& cpus, uint64_t frames) {
  std::vector<std::thread> workers;
  std::vector<int> failures(threads, 0);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      if (!pin_to_cpu(cpus[t % cpus.size()])) failures[t] = -1;
      // One frame per thread, sent again and again: the thread keeps a
      // reference, each send gives one up.
      sk_buff* skb = host::alloc_skb(static_cast<unsigned int>(frame_length(t)));
      skb->dev = dev;
      for (uint64_t i = 0; i < frames; ++i)
        if (host::dev_queue_xmit(host::skb_get(skb)) != netdev_tx_ok) ++failures[t];
      host::kfree_skb(skb);
    });
  }
  for (std::thread& w : workers) w.join();
  return failures;
}

TEST_F(DummyTest, SixteenThreadsOfAMillionFramesGiveExactTotals) {
  std::vector<int> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  load("numdummies=1");
  net_device* dev = host::dev_get_by_name("dummy0");
  ASSERT_EQ(host::dev_open(dev), 0);

  std::vector<int> failures = send_from_threads(dev, cpus, frames_per_thread);
  for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

  rtnl_link_stats64 stats = host::dev_get_stats(dev);
  EXPECT_EQ(stats.tx_packets, threads * frames_per_thread);
  EXPECT_EQ(stats.tx_bytes, bytes_sent(frames_per_thread));
  EXPECT_EQ(stats.tx_dropped, 0u);

  // The per-CPU shares add up to the same totals, and with distinct CPUs
  // each pinned thread's frames sit on its own CPU.
  uint64_t packets = 0;
  for (unsigned int cpu = 0; cpu < host::possible_cpus(); ++cpu) packets += host::dev_lstats_on_cpu(dev, cpu).packets;
  EXPECT_EQ(packets, threads * frames_per_thread);
  if (host::per_cpu_tracks_processor() && cpus.size() >= threads) {
    for (int t = 0; t < threads; ++t) {
      EXPECT_EQ(host::dev_lstats_on_cpu(dev, cpus[t]).packets, frames_per_thread) << "cpu " << cpus[t];
      EXPECT_EQ(host::dev_lstats_on_cpu(dev, cpus[t]).bytes, frames_per_thread * frame_length(t));
    }
  }
}

// The CPU number every thread reads in the next test: always 0. Initial-exec
// storage sits at the same offset from every thread's pointer.
__attribute__((tls_model("initial-exec"))) thread_local uint32_t always_cpu_zero = 0;

// A thread that migrates between reading its CPU number and updating that
// CPU's counters updates them alongside the thread now running there. Here
// every thread, each on a CPU of its own, finds CPU 0 on every update: the
// update must still lose nothing.
TEST_F(DummyTest, ThreadsSharingOneCpusCountersLoseNoCount) {
  std::vector<int> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  load("numdummies=1");
  net_device* dev = host::dev_get_by_name("dummy0");
  ASSERT_EQ(host::dev_open(dev), 0);

  constexpr uint64_t frames = 250000;
  const long own_offset = this_cpu_off.cpu_number_offset;
  uintptr_t thread_pointer;
  asm("movq %%fs:0, %0" : "=r"(thread_pointer));
  this_cpu_off.cpu_number_offset = static_cast<long>(reinterpret_cast<uintptr_t>(&always_cpu_zero) - thread_pointer);
  std::vector<int> failures = send_from_threads(dev, cpus, frames);
  this_cpu_off.cpu_number_offset = own_offset;
  for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

  rtnl_link_stats64 stats = host::dev_get_stats(dev);
  EXPECT_EQ(stats.tx_packets, threads * frames);
  EXPECT_EQ(stats.tx_bytes, bytes_sent(frames));
  // All of it went through CPU 0's counters.
  EXPECT_EQ(host::dev_lstats_on_cpu(dev, 0).packets, threads * frames);
  EXPECT_EQ(host::dev_lstats_on_cpu(dev, 0).bytes, bytes_sent(frames));
}

struct GoneCase {
  const char* what;
  std::function<void()> take_away;  // the device, while frames are sent to it
};

class DummyDeviceGoneTest : public DummyTest, public ::testing::WithParamInterface<GoneCase> {};

// Senders hold the device and send until it is gone. Each frame is either
// taken by the driver (and counted) or dropped as sent to a device that is
// down; none reaches a driver whose device was freed or whose module was
// unloaded.
TEST_P(DummyDeviceGoneTest, SendersSeeTheDeviceGoWithoutHarm) {
  load("numdummies=1");
  net_device* dev = nullptr;
  {
    host::RtnlGuard guard;
    dev = host::find_device_locked("dummy0");
    ASSERT_NE(dev, nullptr);
    host::dev_hold(dev);
  }
  ASSERT_EQ(host::dev_open(dev), 0);

  constexpr int senders = 8;
  std::atomic<int> sending{0};
  std::vector<uint64_t> taken(senders, 0);
  std::vector<int> last_result(senders, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < senders; ++t) {
    threads.emplace_back([&, t] {
      sk_buff* skb = host::alloc_skb(100);
      skb->dev = dev;
      int result;
      while ((result = host::dev_queue_xmit(host::skb_get(skb))) == netdev_tx_ok)
        if (++taken[t] == 1) sending.fetch_add(1);
      last_result[t] = result;
      host::kfree_skb(skb);
    });
  }
  while (sending.load() < senders) std::this_thread::yield();
  GetParam().take_away();
  for (std::thread& thread : threads) thread.join();

  uint64_t total = 0;
  for (int t = 0; t < senders; ++t) {
    EXPECT_EQ(last_result[t], -ENETDOWN) << "sender " << t;
    total += taken[t];
  }
  uint64_t counted = 0;
  for (unsigned int cpu = 0; cpu < host::possible_cpus(); ++cpu) counted += host::dev_lstats_on_cpu(dev, cpu).packets;
  EXPECT_EQ(counted, total);
  EXPECT_GE(__atomic_load_n(&dev->tx_dropped, __ATOMIC_RELAXED), uint64_t{senders});
  EXPECT_EQ(host::device_names(), std::vector<std::string>{});
  host::dev_put(dev);
}

INSTANTIATE_TEST_SUITE_P(Ways, DummyDeviceGoneTest,
                         ::testing::Values(GoneCase{"deleted", [] { ASSERT_EQ(host::delete_link("dummy0"), 0); }},
                                           GoneCase{"module_unloaded",
                                                    [] { ASSERT_EQ(host::unload_module("dummy"), 0); }}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace dummy_test
