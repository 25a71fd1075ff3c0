// Block devices as lsblk reports them, and the questions the boot-loader
// components ask about them: which whole disks lie under a device, which
// of their partitions are EFI system partitions (ESPs) or BIOS-boot
// partitions, what partition number the firmware boot manager wants.
//
//   Device boot = blockdev::list_dev_by_dir(Dir::open_ambient_dir("/boot"));
//   for (const Device& disk : boot.find_all_roots()) {
//     if (const Device* esp = disk.find_partition_of_esp_optional()) ...
//   }
//
// Without a udev database (in an installer, a container, or on a machine
// booted without udev) lsblk cannot tell the partition type, the table
// type, the partition number or the start; every listing fills those in
// from sysfs and from `blkid -p` (Device::backfill_missing), so the queries
// answer the same everywhere. Nothing is cached between listings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/os/dir.hpp"
#include "support/json_value.hpp"

namespace malven::blockdev {

// Partition type identifiers as published for GPT; compared ignoring
// ASCII case.
inline constexpr std::string_view kEspTypeGuid = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";
inline constexpr std::string_view kBiosBootTypeGuid = "21686148-6449-6e6f-744e-656564454649";

// One device entry of `lsblk -J -b -O`. Optional members are absent when
// lsblk left the column out or printed null.
struct Device {
  std::string name;  // kernel name: sda, sda1, md127
  std::optional<std::string> serial;
  std::optional<std::string> model;
  std::optional<std::string> partlabel;  // GPT partition name
  std::optional<std::string> parttype;   // GPT type GUID, or an MBR type such as "0xef"
  std::optional<std::string> partuuid;
  std::optional<std::uint32_t> partn;  // partition number
  // Partitions and devices built on this one; in an inverse listing, the
  // devices this one is built on.
  std::optional<std::vector<Device>> children;
  std::uint64_t size = 0;              // bytes
  std::optional<std::string> maj_min;  // "8:1"
  std::optional<std::uint64_t> start;  // in 512-byte sectors
  std::optional<std::string> label;    // file-system label
  std::optional<std::string> fstype;
  std::optional<std::string> uuid;  // file-system UUID
  // The PATH column as lsblk printed it; path() is what callers want.
  std::optional<std::string> lsblk_path;
  std::optional<std::string> pttype;  // partition-table type: "gpt", "dos", ...

  // The device node: the PATH column, else "/dev/" and the name.
  std::string path() const;

  // The devices this one is built on (a partition's disk, a RAID's or
  // device-mapper device's members), each with what it is built on nested
  // in `children`, back-filled. None when there are none (a whole disk).
  std::optional<std::vector<Device>> list_parents() const;

  // Fills what lsblk left empty, here and in every child, never replacing
  // a value lsblk gave: `start` and `partn` from
  // /sys/dev/block/<maj:min>/{start,partition}; without a udev database,
  // `parttype` and `pttype` from `blkid -p` (PART_ENTRY_TYPE, PTTYPE). On
  // failure the record may be left partly filled.
  void backfill_missing();

  // The whole disks below this device (itself when it has no parents),
  // each listed afresh with all its partitions. A disk reached through
  // several members is listed once; with members A, B printed in that
  // order, the disks under B come first.
  std::vector<Device> find_all_roots() const;
  // Copies of the ESP of every root disk that has one; none when none has.
  std::optional<std::vector<Device>> find_colocated_esps() const;
  // Copies of the BIOS-boot partition of every root disk that has one.
  std::optional<std::vector<Device>> find_colocated_bios_boot() const;

  // The first child whose `parttype` equals the GUID ignoring ASCII case;
  // grandchildren are not searched. Null when there is none. The result
  // points into this record.
  const Device* find_partition_of_type(std::string_view guid) const;
  // This device's ESP by its partition-table type: on "dos", the first
  // partition of type 0xef or 0x06; on "gpt" or with no table type, the
  // ESP type GUID; then partitioned devices nested below are asked. Null
  // when there is none; other table types fail with "Unsupported partition
  // table type: <type>".
  const Device* find_partition_of_esp_optional() const;
  // The same; none fails with "ESP partition not found on <path>".
  const Device& find_partition_of_esp() const;
  // The partition number of this disk's ESP as the firmware boot manager
  // takes it: the ESP's sysfs "partition" attribute exactly as read (line
  // end included); on a multipath disk, from the record or the ESP's
  // device name.
  std::string get_esp_partition_number() const;
  // Whether this is a device-mapper multipath device (its dm UUID begins
  // "mpath-").
  bool is_mpath() const;

  bool operator==(const Device&) const = default;
};

// The top-level object of lsblk's JSON output.
struct DevicesOutput {
  std::vector<Device> blockdevices;
};

// Reading lsblk's JSON: unknown keys are skipped, a record may also be an
// array of its fields in declaration order; errors are the JSON reader's
// ("missing field `name` at line 3 column 5", "invalid type: string
// \"1\", expected u64 ...").
Device read_device(const json::Value& value);
DevicesOutput read_devices_output(const json::Value& value);
// json::parse and read_devices_output.
DevicesOutput parse_devices_output(std::string_view text);

// The device `dev` with everything below it, back-filled: `lsblk -J -b -O
// dev`. Errors carry the context "Listing device <dev>".
Device list_dev(std::string_view dev);

// Whether the udev database (/run/udev/data) exists; decided on first use
// for the whole process.
bool have_udev();

// `blkid -p -o export <path>`: the probe's KEY=value lines (a later key
// replaces an earlier one). Exit code 2, nothing found, is an empty
// answer; another failure is "blkid -p failed on <path> (exit status
// <status>): <stderr>".
std::map<std::string, std::string> probe_with_blkid(const std::string& path);
// The KEY=value lines of blkid's export format (lines without "=" are
// skipped, nothing is trimmed, one carriage return before a line feed is
// dropped).
std::map<std::string, std::string> parse_blkid_export(std::string_view text);

// A sysfs number attribute as text: white space around it is ignored, a
// leading plus sign accepted. Fails with the number parser's message
// ("invalid digit found in string", "cannot parse integer from empty
// string", "number too large to fit in target type") above `max`.
std::uint64_t parse_sysfs_number(std::string_view text, std::uint64_t max);

// The block device that holds the file system mounted at `dir` (a mount
// point such as /boot or /sysroot). A ZFS dataset (fstype "zfs", or a
// source "ZFS=pool/dataset") is resolved through the first member device
// that `zpool list -H -v -P <pool>` prints.
Device list_dev_by_dir(const Dir& dir);

// The first member device path of `zpool list -H -v -P` output: the first
// indented line whose first tab-separated column is an absolute path.
std::optional<std::string> zpool_member_path(std::string_view output);

}  // namespace malven::blockdev
