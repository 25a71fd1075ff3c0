#pragma once
// Ethernet (IEEE 802) hardware addresses.
#include <stdint.h>

inline constexpr unsigned int eth_alen = 6;         // address length
inline constexpr unsigned int eth_hlen = 14;        // header length
inline constexpr unsigned int eth_data_len = 1500;  // largest payload
inline constexpr unsigned int eth_min_mtu = 68;

// Bit 0 of the first byte: group (multicast or broadcast) address.
static inline bool is_multicast_ether_addr(const uint8_t* addr) { return addr[0] & 0x01; }

static inline bool is_zero_ether_addr(const uint8_t* addr) {
  for (unsigned int i = 0; i < eth_alen; ++i)
    if (addr[i] != 0) return false;
  return true;
}

// A usable station address: unicast and not all zero.
static inline bool is_valid_ether_addr(const uint8_t* addr) {
  return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}

// Bit 1 of the first byte: locally administered address.
static inline bool is_local_ether_addr(const uint8_t* addr) { return addr[0] & 0x02; }
