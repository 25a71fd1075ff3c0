/*
 * Keeps the registered link kinds and creates and deletes network devices through them. new_link
 * turns a request into netlink attributes, parses them into a table by type, finds the kind
 * (loading its module if needed), lets it validate, then allocates, configures and registers the
 * device. The kinds are reached only under the rtnetlink lock. The list holds the callers' own
 * pointers, so an rtnl_link_ops must stay in place until it is unregistered.
 */
#include "link_registry.h"

#include <cstring>
#include <string>

#include "error_numbers.h"
#include "kernel_log.h"
#include "module_loader.h"
#include "net_device.h"
#include "net_device_control.h"
#include "rtnl.h"

namespace host {
namespace {

std::vector<rtnl_link_ops*>& link_kinds() {
  static std::vector<rtnl_link_ops*> kinds;  // guarded by the rtnetlink lock
  return kinds;
}

// The caller must hold the rtnetlink lock.
rtnl_link_ops* find_kind(const std::string& kind) {
  for (rtnl_link_ops* ops : link_kinds())
    if (kind == ops->kind) return ops;
  return nullptr;
}

void put_attribute(std::vector<uint8_t>& out, uint16_t type, const void* data, std::size_t len) {
  // The length counts header and data but not the padding: an address of 6 bytes gives length 10
  // and takes up 12, the rest zeros.
  nlattr header{static_cast<uint16_t>(nla_hdrlen + len), type};
  std::size_t start = out.size();
  out.resize(start + ((nla_hdrlen + len + 3) & ~std::size_t{3}), 0);
  std::memcpy(out.data() + start, &header, sizeof header);
  if (len) std::memcpy(out.data() + start + nla_hdrlen, data, len);
}

void delete_device(net_device* dev) {
  if (dev->rtnl_link_ops->dellink)
    dev->rtnl_link_ops->dellink(dev);
  else
    unregister_netdevice(dev);
}

}  // namespace

std::vector<uint8_t> link_attributes(const LinkRequest& request) {
  std::vector<uint8_t> out;
  if (request.address) put_attribute(out, ifla_address, request.address->data(), request.address->size());
  // The terminator is sent along, as the parser refuses a name without one.
  if (request.name) put_attribute(out, ifla_ifname, request.name->c_str(), request.name->size() + 1);
  if (request.mtu) put_attribute(out, ifla_mtu, &*request.mtu, sizeof(uint32_t));
  return out;
}

// tb needs ifla_max + 1 entries. They point into the stream, which must therefore outlive them and
// not be resized. On failure tb may be partly filled.
int parse_link_attributes(std::vector<uint8_t>& stream, nlattr* tb[]) {
  for (int i = 0; i <= ifla_max; ++i) tb[i] = nullptr;
  std::size_t pos = 0;
  while (pos + nla_hdrlen <= stream.size()) {
    auto* attr = reinterpret_cast<nlattr*>(stream.data() + pos);
    // A length below the header's could leave the position where it is, and the loop would not
    // end.
    if (attr->nla_len < nla_hdrlen || attr->nla_len > stream.size() - pos) return -EINVAL;
    int len = nla_len(attr);
    switch (attr->nla_type) {
      case ifla_address:
      case ifla_broadcast:
        if (len > static_cast<int>(max_addr_len)) return -EINVAL;
        break;
      case ifla_ifname: {
        const char* text = static_cast<const char*>(nla_data(attr));
        // The length is tested first so that the last byte exists, and the terminator found there
        // keeps strlen inside the attribute.
        if (len < 1 || len > static_cast<int>(ifnamsiz) || text[len - 1] != '\0' || std::strlen(text) >= ifnamsiz)
          return -EINVAL;
        break;
      }
      case ifla_mtu:
        if (len != sizeof(uint32_t)) return -EINVAL;
        break;
      default: break;  // attributes the layer does not know are ignored
    }
    // Of several attributes of one type the last counts.
    if (attr->nla_type <= ifla_max) tb[attr->nla_type] = attr;
    pos += (attr->nla_len + 3u) & ~3u;
  }
  return 0;
}

int new_link(const std::string& kind, const LinkRequest& request) {
  std::vector<uint8_t> stream = link_attributes(request);
  nlattr* tb[ifla_max + 1];
  int err = parse_link_attributes(stream, tb);
  if (err) return err;

  rtnl_lock();
  rtnl_link_ops* ops = find_kind(kind);
  if (!ops) {
    // The module is loaded without the lock: its init registers the kind.
    rtnl_unlock();
    request_module("rtnl-link-" + kind);
    rtnl_lock();
    // The list may have changed while the lock was free, so only a new search tells whether the
    // kind is there now.
    ops = find_kind(kind);
    if (!ops) {
      rtnl_unlock();
      return -EOPNOTSUPP;
    }
  }

  netlink_ext_ack extack{};
  if (ops->validate) {
    err = ops->validate(tb, nullptr, &extack);
    if (err < 0) {
      if (extack.msg) klog("%s: %s", kind.c_str(), extack.msg);
      rtnl_unlock();
      return err;
    }
  }

  // Without a requested name the kind gives a pattern: "dummy" becomes "dummy%d".
  std::string name = tb[ifla_ifname] ? static_cast<const char*>(nla_data(tb[ifla_ifname])) : kind + "%d";
  unsigned char assign = tb[ifla_ifname] ? net_name_user : net_name_enum;
  // Requested names have passed this limit in the parser; here it stops a kind whose own name is
  // too long.
  if (name.size() >= ifnamsiz) {
    rtnl_unlock();
    return -EINVAL;
  }
  net_device* dev = alloc_netdev_mqs(static_cast<int>(ops->priv_size), name.c_str(), assign, ops->setup, 1, 1);
  if (!dev) {
    rtnl_unlock();
    return -ENOMEM;
  }
  dev->rtnl_link_ops = ops;
  if (tb[ifla_mtu]) {
    uint32_t mtu;
    std::memcpy(&mtu, nla_data(tb[ifla_mtu]), sizeof mtu);
    // A max_mtu of 0 means no upper limit. A refused value is still stored, but the device is then
    // freed below.
    if (mtu < dev->min_mtu || (dev->max_mtu > 0 && mtu > dev->max_mtu)) err = -EINVAL;
    dev->mtu = mtu;
  }
  if (!err && tb[ifla_address]) {
    // The address must fit the device exactly, whatever the kind checked.
    if (nla_len(tb[ifla_address]) != dev->addr_len) {
      err = -EINVAL;
    } else {
      dev_addr_mod(dev, 0, nla_data(tb[ifla_address]), dev->addr_len);
      dev->addr_assign_type = net_addr_set;
    }
  }
  // Skipped when the MTU or address was refused, so such a device is freed without having been
  // registered.
  if (!err) err = ops->newlink ? ops->newlink(dev, tb, nullptr, &extack) : register_netdevice(dev);
  if (err < 0) {
    free_netdev(dev);
    rtnl_unlock();
    return err;
  }
  // Read before the lock is released, since another thread may delete the device right after.
  int ifindex = dev->ifindex;
  rtnl_unlock();
  return ifindex;
}

int delete_link(const std::string& name) {
  RtnlGuard guard;
  net_device* dev = find_device_locked(name);
  if (!dev) return -ENODEV;
  // Only devices created through a link kind can be deleted here.
  if (!dev->rtnl_link_ops) return -EOPNOTSUPP;
  delete_device(dev);
  return 0;
}

bool link_kind_registered(const std::string& kind) {
  RtnlGuard guard;
  return find_kind(kind) != nullptr;
}

}  // namespace host

using namespace host;

extern "C" int rtnl_link_register(rtnl_link_ops* ops) {
  // find_kind compares the name and new_link passes setup on without testing either, so both must
  // be present.
  if (!ops || !ops->kind || !ops->setup) return -EINVAL;
  RtnlGuard guard;
  if (find_kind(ops->kind)) return -EEXIST;
  link_kinds().push_back(ops);
  return 0;
}

extern "C" void rtnl_link_unregister(rtnl_link_ops* ops) {
  RtnlGuard guard;
  // Delete every device of the kind, then the kind itself.
  for (net_device* dev : devices_locked())
    if (dev->rtnl_link_ops == ops) delete_device(dev);
  auto& kinds = link_kinds();
  for (auto it = kinds.begin(); it != kinds.end(); ++it) {
    // Compared by pointer, so unregistering an rtnl_link_ops that was never registered removes
    // nothing.
    if (*it == ops) {
      kinds.erase(it);
      break;
    }
  }
}
