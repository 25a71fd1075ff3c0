// The block device behind a mounted directory, ZFS pools included.
#include "inspect/blockdev.hpp"
#include "support/os/command.hpp"
#include "inspect/mount.hpp"
#include "support/utf8.hpp"

namespace malven::blockdev {

std::optional<std::string> zpool_member_path(std::string_view output) {
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // The line is consumed before the filters below can skip it, so each pass shortens the input
    // and a last line without a line feed ends the loop.
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only the indented lines name members; the first line is the pool.
    if (line.empty() || (line.front() != ' ' && line.front() != '\t')) continue;
    // The indent goes before the column is cut. In "\t  /dev/sda3\t-" the untrimmed line has its
    // first tab at index 0, which would leave an empty column instead of the path.
    std::string_view member = utf8::trim_start(line);
    member = utf8::trim(member.substr(0, member.find('\t')));
    // Group lines ("mirror-0") carry no path.
    if (!member.empty() && member.front() == '/') return std::string(member);
  }
  return std::nullopt;
}

Device list_dev_by_dir(const Dir& dir) {
  const mount::Filesystem fs = mount::inspect_filesystem_of_dir(dir);
  constexpr std::string_view kZfsPrefix = "ZFS=";
  // With a source shorter than the prefix, compare looks only at the characters present and
  // reports a difference, so an empty source is simply not ZFS.
  const bool zfs_prefix = fs.source.compare(0, kZfsPrefix.size(), kZfsPrefix) == 0;
  if (fs.fstype != "zfs" && !zfs_prefix) return list_dev(fs.source);

  const std::string dataset = zfs_prefix ? fs.source.substr(kZfsPrefix.size()) : fs.source;
  // "ZFS=tank/ROOT/default" becomes the dataset "tank/ROOT/default" and the pool "tank". A dataset
  // without a slash is the pool's own, and find's npos then keeps the whole name.
  const std::string pool = dataset.substr(0, dataset.find('/'));
  // Contexts nest outermost first, so a failing zpool reads "Finding block device for ZFS dataset
  // ...: Querying ZFS pool ...: ...". A failure to list the member device carries only the outer
  // context.
  return with_context_fn([&] { return "Finding block device for ZFS dataset " + fs.source; },
                         [&] {
                           Command cmd("zpool");
                           cmd.args({"list", "-H", "-v", "-P", pool});
                           command::log_debug(cmd);
                           const std::string listing = with_context_fn([&] { return "Querying ZFS pool " + pool; },
                                                                       [&] { return command::run_get_string(cmd); });
                           const std::optional<std::string> member = zpool_member_path(listing);
                           if (!member) throw Error("Could not find a block device backing ZFS pool " + pool);
                           return list_dev(*member);
                         });
}

}  // namespace malven::blockdev
