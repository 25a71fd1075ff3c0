// Transmit rate of a dummy device with 1, 2, 4, 8 and 16 sending threads,
// each pinned to a CPU of its own where the machine allows, in two forms:
// the module's per-CPU counters, and the same transmit with one shared
// atomic packet/byte counter pair instead (the baseline). Prints the rates,
// how each form scales against its own single thread, and the ratio of
// the two at each thread count. Each point is the best of three runs, since
// the machine is shared and other work steals CPUs.
//
//   transmit_scaling_bench [frames-per-thread]   (default 2000000)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/cpu_affinity.h"
#include "host/link_registry.h"
#include "host/module_loader.h"
#include "host/net_device_control.h"
#include "host/socket.h"
#include "host/transmit.h"

namespace {

// The baseline's counters: one pair, shared by every CPU.
struct alignas(64) SharedCounters {
  std::atomic<uint64_t> packets{0};
  std::atomic<uint64_t> bytes{0};
};
SharedCounters shared;

// The dummy transmit with the shared pair in place of per-CPU counters.
netdev_tx_t shared_counter_xmit(sk_buff* skb, net_device*) {
  shared.bytes.fetch_add(skb->len, std::memory_order_relaxed);
  shared.packets.fetch_add(1, std::memory_order_relaxed);
  skb_tx_timestamp(skb);
  consume_skb(skb);
  return netdev_tx_ok;
}

// Frames per second with `threads` senders.
double run(net_device* dev, int threads, uint64_t frames, const std::vector<int>& cpus) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([&, t] {
      host::pin_to_cpu(cpus[t % cpus.size()]);
      sk_buff* skb = host::alloc_skb(100);
      skb->dev = dev;
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      for (uint64_t i = 0; i < frames; ++i) host::dev_queue_xmit(host::skb_get(skb));
      host::kfree_skb(skb);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (auto& s : senders) s.join();
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<double>(frames) * threads / elapsed.count();
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  const std::vector<int> thread_counts = {1, 2, 4, 8, 16};
  std::vector<int> cpus = host::allowed_cpus();

  std::string why;
  if (host::load_module(DUMMY_MODULE_FILE, "numdummies=1", &why) != 0) {
    std::fprintf(stderr, "cannot load the dummy module: %s\n", why.c_str());
    return 1;
  }
  net_device* dev = host::dev_get_by_name("dummy0");
  host::dev_open(dev);

  const net_device_ops* module_ops = dev->netdev_ops;
  net_device_ops shared_ops = *module_ops;
  shared_ops.ndo_start_xmit = shared_counter_xmit;

  std::printf("dummy transmit: %llu frames of 100 bytes per thread, %zu CPUs allowed\n",
              static_cast<unsigned long long>(frames), cpus.size());
  if (cpus.size() < 16) std::printf("note: fewer than 16 CPUs allowed; threads beyond that share CPUs\n");

  constexpr int repeats = 3;
  std::vector<double> per_cpu, single;
  for (int threads : thread_counts) {
    double best_per_cpu = 0, best_single = 0;
    for (int r = 0; r < repeats; ++r) {
      dev->netdev_ops = module_ops;
      best_per_cpu = std::max(best_per_cpu, run(dev, threads, frames, cpus));
      dev->netdev_ops = &shared_ops;
      best_single = std::max(best_single, run(dev, threads, frames, cpus));
    }
    per_cpu.push_back(best_per_cpu);
    single.push_back(best_single);
  }
  dev->netdev_ops = module_ops;

  rtnl_link_stats64 stats = host::dev_get_stats(dev);
  uint64_t expected = 0;
  for (int threads : thread_counts) expected += frames * threads * repeats;
  if (stats.tx_packets != expected || shared.packets.load() != expected) {
    std::fprintf(stderr, "counts are off: per-CPU %llu, shared %llu, expected %llu each\n",
                 static_cast<unsigned long long>(stats.tx_packets),
                 static_cast<unsigned long long>(shared.packets.load()), static_cast<unsigned long long>(expected));
    return 1;
  }

  std::printf("\n%8s %16s %16s %14s %14s %16s\n", "threads", "per-CPU Mfr/s", "shared Mfr/s", "per-CPU scale",
              "shared scale", "per-CPU/shared");
  for (std::size_t i = 0; i < thread_counts.size(); ++i) {
    std::printf("%8d %16.1f %16.1f %13.2fx %13.2fx %15.2fx\n", thread_counts[i], per_cpu[i] / 1e6, single[i] / 1e6,
                per_cpu[i] / per_cpu[0], single[i] / single[0], per_cpu[i] / single[i]);
  }
  std::printf("\nscaling at 16 threads: per-CPU %.2fx, shared %.2fx (linear: 16x)\n", per_cpu.back() / per_cpu[0],
              single.back() / single[0]);
  host::unload_module("dummy");
  return 0;
}
