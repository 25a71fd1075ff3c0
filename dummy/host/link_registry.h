#pragma once
// Link kinds and the links users create from them ("ip link add NAME type
// KIND address ADDR"). A request for a kind nobody registered loads the
// module that declares the alias "rtnl-link-KIND" and tries again.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtnetlink.h"

namespace host {

struct LinkRequest {
  std::optional<std::string> name;              // default: "KIND%d"
  std::optional<std::vector<uint8_t>> address;  // hardware address attribute, any length
  std::optional<uint32_t> mtu;
};

// Creates a link of `kind`: the new device's interface index, or a
// negative error number.
int new_link(const std::string& kind, const LinkRequest& request);
// Deletes the named link through its kind.
int delete_link(const std::string& name);

bool link_kind_registered(const std::string& kind);

// The attributes of a request in netlink form, each padded to 4 bytes.
std::vector<uint8_t> link_attributes(const LinkRequest& request);
// Fills tb (ifla_max + 1 entries) from a netlink attribute stream, checking
// each attribute against the link policy.
int parse_link_attributes(std::vector<uint8_t>& stream, nlattr* tb[]);

}  // namespace host
