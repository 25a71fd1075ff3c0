// Socket buffers: allocation, references, consumption and drops, and
// transmit timestamps delivered to the sending socket's error queue.
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "net_device.h"
#include "socket.h"

namespace host {
namespace {

// Gives up one reference. Only the call that drops the last one picks the counter, so a frame
// consumed once and then dropped counts as dropped. The socket is still written to here and must
// outlive its frames.
void release(sk_buff* skb, bool consumed) {
  if (!skb) return;
  // Release order publishes this holder's writes, and acquire order lets the last holder see them
  // all before it frees the memory.
  if (__atomic_sub_fetch(&skb->users, 1, __ATOMIC_ACQ_REL) != 0) return;
  if (sock* sk = skb->sk) {
    (consumed ? sk->frames_consumed : sk->frames_dropped).fetch_add(1, std::memory_order_relaxed);
    sk->frames_in_flight.fetch_sub(1, std::memory_order_relaxed);
  }
  std::free(skb->head);
  delete skb;
}

int64_t realtime_nanoseconds() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

// Data and shared information share one zeroed block, so a single free of head releases both and
// tx_flags starts out clear.
sk_buff* alloc_skb(unsigned int size) {
  // Rounds up to a multiple of 64, which is where the shared information begins: 100 bytes give
  // 128. The frame's len stays 100.
  std::size_t data_size = (size + 63u) & ~std::size_t{63};
  auto* head = static_cast<unsigned char*>(std::calloc(1, data_size + sizeof(skb_shared_info)));
  if (!head) return nullptr;
  auto* skb = new (std::nothrow) sk_buff{};
  if (!skb) {
    std::free(head);
    return nullptr;
  }
  skb->head = head;
  skb->data = head;
  skb->len = size;
  skb->end = static_cast<unsigned int>(data_size);
  skb->users = 1;
  return skb;
}

sk_buff* sock_alloc_send_skb(sock* sk, unsigned int size) {
  sk_buff* skb = alloc_skb(size);
  if (!skb) return nullptr;
  skb->sk = sk;
  sk->frames_in_flight.fetch_add(1, std::memory_order_relaxed);
  skb_shared_info* shinfo = skb_shinfo(skb);
  // Every frame takes a number, whether or not it asks for a timestamp, so keys count the frames
  // of the socket. A failed allocation uses none.
  shinfo->tskey = sk->next_tskey.fetch_add(1, std::memory_order_relaxed);
  if (sk->tsflags & sof_timestamping_tx_software) shinfo->tx_flags |= skbtx_sw_tstamp;
  return skb;
}

sk_buff* skb_get(sk_buff* skb) {
  __atomic_add_fetch(&skb->users, 1, __ATOMIC_RELAXED);
  return skb;
}

void kfree_skb(sk_buff* skb) { release(skb, false); }

}  // namespace host

std::optional<host::TimestampReport> sock::read_error_queue() {
  std::lock_guard lock(error_queue_mutex);
  if (error_queue.empty()) return std::nullopt;
  host::TimestampReport report = error_queue.front();
  error_queue.pop_front();
  return report;
}

// The layer's devices have no timestamping PHY: nothing to hand over.
extern "C" void skb_clone_tx_timestamp(sk_buff*) {}

// Copies what the report needs out of the frame, so the report stays valid after the frame is
// freed. The caller's reference is left alone.
extern "C" void skb_tstamp_tx(sk_buff* orig_skb, skb_shared_hwtstamps* hwtstamps) {
  sock* sk = orig_skb->sk;
  if (!sk) return;  // nobody to report to
  const skb_shared_info* shinfo = skb_shinfo(orig_skb);
  host::TimestampReport report{};
  report.hardware = hwtstamps != nullptr;
  report.nanoseconds = hwtstamps ? hwtstamps->hwtstamp : host::realtime_nanoseconds();
  report.tskey = shinfo->tskey;
  report.length = orig_skb->len;
  // Drops the other bits, such as skbtx_in_progress, which do not tell who asked.
  report.requested_by = shinfo->tx_flags & (skbtx_hw_tstamp | skbtx_sw_tstamp | skbtx_prog_tstamp);
  std::lock_guard lock(sk->error_queue_mutex);
  sk->error_queue.push_back(report);
}

extern "C" void consume_skb(sk_buff* skb) { host::release(skb, true); }
