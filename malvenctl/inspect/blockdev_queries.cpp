// Questions about block-device records: root disks, ESPs, BIOS-boot
// partitions, the ESP's partition number and multipath.
#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <set>

#include "inspect/blockdev.hpp"
#include "support/os/plain_path.hpp"
#include "support/utf8.hpp"

namespace malven::blockdev {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// An MBR partition type as lsblk and blkid print it ("0xef"): an optional
// lower-case "0x", an optional plus sign, then hexadecimal digits of a
// value up to 0xff. None for anything else.
std::optional<unsigned> mbr_type(std::string_view text) {
  // The prefix comes off before the sign, so "0x+6" reads as 6, while "+0x6" loses its plus, reads
  // the 0 and ends at the x with none.
  if (text.substr(0, 2) == "0x") text.remove_prefix(2);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // "0x" and "+" have nothing left here; without this test they would pass as type 0.
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    value = value * 16 + digit;
    // Testing after each digit keeps the value at 0xff or less before the next multiplication, so
    // a long text can't overflow, and leading zeros do no harm. "1ef" goes 1, 0x1e, 0x1ef and
    // stops there.
    if (value > 0xff) return std::nullopt;
  }
  return value;
}

bool has_children(const Device& d) { return d.children && !d.children->empty(); }

}  // namespace

std::vector<Device> Device::find_all_roots() const {
  std::optional<std::vector<Device>> parents = list_parents();
  // Without a parent listing the device is its own root, listed afresh like the others.
  if (!parents) return {list_dev(path())};
  std::vector<Device> roots;
  std::set<std::string> taken;
  // Depth first from the last-printed parent; a device without parents of
  // its own is a whole disk.
  std::vector<Device> stack = std::move(*parents);
  while (!stack.empty()) {
    // The entry is moved out before its parents are pushed, since push_back may reallocate the
    // stack and would invalidate a reference into it.
    Device d = std::move(stack.back());
    stack.pop_back();
    if (has_children(d)) {
      // In the inverse listing the children are the devices underneath, so following them leads
      // down to the disks.
      for (Device& parent : *d.children) stack.push_back(std::move(parent));
    } else if (taken.insert(d.name).second) {
      // Two branches can end at one disk, which is taken once by name. It is listed again because
      // the inverse record doesn't hold its partitions.
      roots.push_back(list_dev(d.path()));
    }
  }
  return roots;
}

std::optional<std::vector<Device>> Device::find_colocated_esps() const {
  std::vector<Device> esps;
  for (const Device& root : find_all_roots()) {
    // The pointer leads into a root that lives only as long as the loop, so the record is copied.
    // An unsupported table on one root throws and ends the whole search.
    if (const Device* esp = root.find_partition_of_esp_optional()) esps.push_back(*esp);
  }
  if (esps.empty()) return std::nullopt;
  return esps;
}

std::optional<std::vector<Device>> Device::find_colocated_bios_boot() const {
  std::vector<Device> found;
  for (const Device& root : find_all_roots()) {
    // Looks at direct children only and doesn't check the table type.
    if (const Device* bios = root.find_partition_of_type(kBiosBootTypeGuid)) found.push_back(*bios);
  }
  if (found.empty()) return std::nullopt;
  return found;
}

// The result points into this record's children and is valid only while they stay in place.
const Device* Device::find_partition_of_type(std::string_view guid) const {
  if (!children) return nullptr;
  for (const Device& child : *children) {
    if (child.parttype && equal_ignoring_ascii_case(*child.parttype, guid)) return &child;
  }
  return nullptr;
}

// Tries the direct children by the rule of this table type, then nested tables. The table type is
// judged only when there are children; a record without them gives null.
const Device* Device::find_partition_of_esp_optional() const {
  if (!children) return nullptr;
  if (pttype && *pttype == "dos") {
    for (const Device& child : *children) {
      if (!child.parttype) continue;
      const auto type = mbr_type(*child.parttype);
      // The first child of either type wins, so 0x06 ahead of 0xef is the answer.
      if (type && (*type == 0xef || *type == 0x06)) return &child;
    }
  } else if (!pttype || *pttype == "gpt") {
    if (const Device* esp = find_partition_of_type(kEspTypeGuid)) return esp;
  } else {
    throw Error("Unsupported partition table type: " + *pttype);
  }
  // A partitioned device nested below this one.
  for (const Device& child : *children) {
    // Without this test a child of unknown table type would be searched as GPT, because the
    // recursion treats a missing type that way.
    if (!child.pttype) continue;
    if (const Device* esp = child.find_partition_of_esp_optional()) return esp;
  }
  return nullptr;
}

const Device& Device::find_partition_of_esp() const {
  const Device* esp = find_partition_of_esp_optional();
  if (!esp) throw Error("ESP partition not found on " + path());
  return *esp;
}

std::string Device::get_esp_partition_number() const {
  const Device& esp = find_partition_of_esp();
  const std::string p = "/sys/class/block/" + esp.name + "/partition";
  if (plain_path::exists(p)) {
    return with_context_fn([&] { return "Failed to read " + p; }, [&] { return plain_path::read_to_string(p); });
  }
  const Error unsupported("Not supported for " + esp.name);
  if (!is_mpath()) throw unsupported;
  // From here on the device is multipath, and a number lsblk reported is preferred to one taken
  // from the name.
  if (esp.partn) return std::to_string(*esp.partn);
  // A multipath partition is named after its disk: mpatha-part1, mpatha1.
  const std::string disk = path();
  const std::string part = esp.path();
  if (part.compare(0, disk.size(), disk) == 0) {
    const std::string rest = part.substr(disk.size());
    // "/dev/mapper/mpatha-part1" less "/dev/mapper/mpatha" leaves "-part1", which gives "1";
    // "mpatha1" leaves "1" itself.
    const size_t digit = rest.find_first_of("0123456789");
    if (digit != std::string::npos) return rest.substr(digit);
  }
  throw unsupported;
}

bool Device::is_mpath() const {
  const std::string p = path();
  // Names under /dev/mapper are usually symbolic links, while sysfs goes by the kernel's name,
  // such as dm-0. realpath allocates the result, hence the free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) throw Error::last_os();
  const std::string canonical = resolved.get();
  if (!utf8::is_valid(canonical)) throw Error("Non-UTF8 path");
  const size_t slash = canonical.rfind('/');
  const std::string name = slash == std::string::npos ? canonical : canonical.substr(slash + 1);
  const std::string uuid_path = "/sys/class/block/" + name + "/dm/uuid";
  if (!plain_path::exists(uuid_path)) return false;
  const std::string uuid = with_context_fn([&] { return "Failed to read " + uuid_path; },
                                           [&] { return plain_path::read_to_string(uuid_path); });
  // Only the start of the text counts: "part1-mpath-x", the form of a partition on a multipath
  // disk, gives false.
  return utf8::trim_start(uuid).substr(0, 6) == "mpath-";
}

}  // namespace malven::blockdev
