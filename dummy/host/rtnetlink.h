#pragma once
// Link kinds of the routing-netlink interface: how users create devices of
// a kind ("ip link add ... type KIND"), and the lock that serializes every
// device configuration. Freestanding: included by module sources.
#include <stddef.h>
#include <stdint.h>

struct net_device;

// Netlink attribute header; the payload follows, nla_len counts both.
struct nlattr {
  uint16_t nla_len;
  uint16_t nla_type;
};
inline constexpr int nla_hdrlen = 4;
static inline int nla_len(const nlattr* attr) { return attr->nla_len - nla_hdrlen; }
static inline void* nla_data(const nlattr* attr) {
  return reinterpret_cast<char*>(const_cast<nlattr*>(attr)) + nla_hdrlen;
}

// Link attributes (indexes into the table handed to validate).
inline constexpr uint16_t ifla_unspec = 0;
inline constexpr uint16_t ifla_address = 1;
inline constexpr uint16_t ifla_broadcast = 2;
inline constexpr uint16_t ifla_ifname = 3;
inline constexpr uint16_t ifla_mtu = 4;
inline constexpr uint16_t ifla_max = ifla_mtu;

// Where a validator explains a refusal.
struct netlink_ext_ack {
  const char* msg;
  const nlattr* bad_attr;
};

// A link kind. Absent operations (null) take the layer's default.
struct rtnl_link_ops {
  const char* kind;
  size_t priv_size;
  void (*setup)(net_device* dev);
  unsigned int maxtype;  // highest kind-specific attribute
  int (*validate)(nlattr* tb[], nlattr* data[], netlink_ext_ack* extack);
  int (*newlink)(net_device* dev, nlattr* tb[], nlattr* data[], netlink_ext_ack* extack);
  void (*dellink)(net_device* dev);
};

extern "C" {
int rtnl_link_register(rtnl_link_ops* ops);
// Removes the kind and deletes every device of it.
void rtnl_link_unregister(rtnl_link_ops* ops);
void rtnl_lock(void);
void rtnl_unlock(void);
}
