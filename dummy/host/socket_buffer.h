#pragma once
// Socket buffers: one frame on its way through the stack, with the shared
// information that travels with its data. Freestanding: included by module
// sources.
#include <stdint.h>

struct net_device;
struct sock;

// Transmit flags of the shared information.
inline constexpr uint8_t skbtx_hw_tstamp = 0x01;    // hardware timestamp requested
inline constexpr uint8_t skbtx_sw_tstamp = 0x02;    // software timestamp requested by the socket
inline constexpr uint8_t skbtx_in_progress = 0x04;  // a hardware timestamp is pending
inline constexpr uint8_t skbtx_prog_tstamp = 0x80;  // software timestamp requested by a program on the socket

struct skb_shared_hwtstamps {
  int64_t hwtstamp;  // nanoseconds
};

struct skb_shared_info {
  uint8_t flags;
  uint8_t meta_len;
  uint8_t nr_frags;
  uint8_t tx_flags;  // skbtx_*
  uint16_t gso_size;
  uint16_t gso_segs;
  uint32_t tskey;  // identifies the frame in its timestamp reports
  skb_shared_hwtstamps hwtstamps;
};

struct sk_buff {
  sk_buff* next;
  sk_buff* prev;
  net_device* dev;
  sock* sk;  // the sending socket, if any
  int64_t tstamp;
  unsigned int len;  // bytes of frame data
  unsigned int data_len;
  uint16_t protocol;
  uint16_t queue_mapping;
  unsigned int users;  // references; the last one frees the buffer
  unsigned int end;    // offset of the shared information from head
  unsigned char* head;
  unsigned char* data;
};

static inline skb_shared_info* skb_shinfo(const sk_buff* skb) {
  return reinterpret_cast<skb_shared_info*>(skb->head + skb->end);
}

extern "C" {
// Hands a clone to a timestamping PHY when the device has one.
void skb_clone_tx_timestamp(sk_buff* skb);
// Reports a transmit timestamp to the sending socket: the hardware one
// given, or (null) the current time as a software timestamp.
void skb_tstamp_tx(sk_buff* orig_skb, skb_shared_hwtstamps* hwtstamps);
// Releases a reference to a frame that was used as intended (not dropped).
void consume_skb(sk_buff* skb);
}

// What a driver calls as it hands a frame to its hardware: PHY
// timestamping, then a software timestamp when one is asked for.
static inline void skb_tx_timestamp(sk_buff* skb) {
  skb_clone_tx_timestamp(skb);
  if (skb_shinfo(skb)->tx_flags & (skbtx_sw_tstamp | skbtx_prog_tstamp)) skb_tstamp_tx(skb, nullptr);
}
