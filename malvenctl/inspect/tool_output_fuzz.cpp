// Fuzz harness of the readers of what lsblk, findmnt, blkid, zpool and
// sysfs print. The first byte picks the reader, the rest is the tool's
// output. A reader either gives a value or throws malven::Error; what it
// gives keeps the shape its callers rely on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "inspect/blockdev.hpp"
#include "inspect/filesystem.hpp"
#include "inspect/mount.hpp"
#include "support/error.hpp"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

void read(uint8_t reader, std::string_view text) {
  using namespace malven;
  switch (reader % 6) {
    case 0: {  // lsblk --json, and the queries on its records
      const blockdev::DevicesOutput out = blockdev::parse_devices_output(text);
      for (const blockdev::Device& d : out.blockdevices) {
        (void)d.path();
        (void)d.find_partition_of_type(blockdev::kEspTypeGuid);
        try {
          (void)d.find_partition_of_esp_optional();
        } catch (const Error&) {
        }
      }
      break;
    }
    case 1: mount::parse_findmnt(text); break;
    case 2: {
      const filesystem::Findmnt out = filesystem::parse_findmnt(text);
      check(out.device_numbers.size() == out.filesystems.size());
      break;
    }
    case 3:  // blkid -o export
      for (const auto& [key, value] : blockdev::parse_blkid_export(text))
        check(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
      break;
    case 4:
      if (const auto path = blockdev::zpool_member_path(text))
        check(!path->empty() && path->front() == '/' && path->find('\t') == std::string::npos);
      break;
    default: check(blockdev::parse_sysfs_number(text, UINT32_MAX) <= UINT32_MAX); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  try {
    read(data[0], std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  } catch (const malven::Error&) {
  }
  return 0;
}
