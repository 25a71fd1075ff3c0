#pragma once
// The sending side of frames: a socket with its timestamping options and
// its error queue, where transmit timestamps are reported, and the frames
// it has in flight.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "socket_buffer.h"

namespace host {

// One transmit timestamp, as the socket's owner reads it from the error queue.
struct TimestampReport {
  int64_t nanoseconds;  // software: CLOCK_REALTIME when reported
  bool hardware;
  uint32_t tskey;        // the frame's number on its socket
  unsigned int length;   // the frame's length
  uint8_t requested_by;  // the skbtx_* flags that asked for it
};

}  // namespace host

struct sock {
  uint32_t tsflags = 0;  // sof_timestamping_* the owner asked for

  std::mutex error_queue_mutex;
  std::deque<host::TimestampReport> error_queue;

  std::atomic<uint32_t> next_tskey{0};
  std::atomic<uint64_t> frames_in_flight{0};
  std::atomic<uint64_t> frames_consumed{0};  // freed after being used as intended
  std::atomic<uint64_t> frames_dropped{0};   // freed without being used

  std::optional<host::TimestampReport> read_error_queue();
};

namespace host {

// A frame of `size` zeroed bytes, one reference, no socket.
sk_buff* alloc_skb(unsigned int size);
// A frame sent from `sk`: it asks for a software transmit timestamp when
// the socket's options do, and it counts against the socket until freed.
sk_buff* sock_alloc_send_skb(sock* sk, unsigned int size);
// Takes one more reference (the frame then outlives one consume).
sk_buff* skb_get(sk_buff* skb);
// Releases a reference to a frame that is dropped.
void kfree_skb(sk_buff* skb);

}  // namespace host
