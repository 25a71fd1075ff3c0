// Block devices on real disks: loop-device GPT and MBR disks listed by the
// real lsblk, without a udev database (so partition types, table types and
// partition numbers come from blkid and sysfs) and with one (so blkid must
// not run). Every query runs chrooted into a sandbox root, in a fresh
// process, so that the udev decision is made anew each time.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_tools.hpp"
#include "inspect/blockdev.hpp"
#include "support/os/dir.hpp"
#include "inspect/filesystem.hpp"
#include "inspect/mount.hpp"
#include "sandbox.hpp"
#include "support/events.hpp"

namespace malven::blockdev {
namespace {

namespace fs = std::filesystem;

void describe(const Device& d, std::ostringstream& out, int depth = 0) {
  out << std::string(2 * depth, ' ') << d.name;
  if (d.start) out << " start=" << *d.start;
  if (d.partn) out << " partn=" << *d.partn;
  if (d.pttype) out << " pttype=" << *d.pttype;
  if (d.parttype) out << " parttype=" << *d.parttype;
  out << "\n";
  if (d.children) {
    // lsblk prints partitions in the order sysfs lists them, which is not
    // always the table's order; the description shows them by start so it
    // does not depend on that. Choices that follow the printed order are
    // checked against printed_order().
    std::vector<const Device*> children;
    for (const Device& c : *d.children) children.push_back(&c);
    std::stable_sort(children.begin(), children.end(),
                     [](const Device* a, const Device* b) { return a->start.value_or(0) < b->start.value_or(0); });
    for (const Device* c : children) describe(*c, out, depth + 1);
  }
}

// The names of d's partitions in the order lsblk printed them.
std::vector<std::string> printed_order(const Device& d) {
  std::vector<std::string> out;
  if (d.children) {
    for (const Device& c : *d.children) out.push_back(c.name);
  }
  return out;
}

std::string names(const std::optional<std::vector<Device>>& devices) {
  if (!devices) return "(none)";
  std::string out;
  for (const Device& d : *devices) out += (out.empty() ? "" : " ") + d.name;
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

using sandbox::run_checked;

// A disk image partitioned by sfdisk from `layout`.
std::string make_image(const std::string& dir, const std::string& layout) {
  const std::string image = dir + "/disk.img";
  sandbox::make_partitioned_image(image, "64M", layout);
  return image;
}

// A mount made by the test, unmounted (not lazily, so that the loop
// device's partitions are free again) before the disk goes away.
class Mounted {
 public:
  Mounted(const std::string& source, const std::string& target, const std::string& type) : target_(target) {
    fs::create_directories(target);
    if (::mount(source.c_str(), target.c_str(), type.c_str(), 0, nullptr) != 0) {
      throw std::runtime_error("mount " + source + ": " + std::strerror(errno));
    }
  }
  ~Mounted() {
    if (::umount2(target_.c_str(), 0) != 0) ::umount2(target_.c_str(), MNT_DETACH);
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

 private:
  std::string target_;
};

constexpr const char* kGptLayout =
    "label: gpt\n"
    "size=1MiB, type=21686148-6449-6E6F-744E-656564454649, name=\"BIOS\"\n"
    "size=16MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name=\"EFI-SYSTEM\"\n"
    "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=\"root\"\n";

class LoopDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = sandbox::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    sandbox::enter_private_mount_namespace();
  }

  static std::unique_ptr<sandbox::SandboxRoot> make_root(bool udev) {
    sandbox::RootOptions options;
    options.ro_binds = {fake_tools::dir()};
    auto root = std::make_unique<sandbox::SandboxRoot>(options);
    if (udev) fs::create_directories(root->path() + "/run/udev/data");
    return root;
  }

  // `body` in the root; a malven::Error becomes "error: <chain>".
  static std::string in_root(const sandbox::SandboxRoot& root, const std::function<std::string()>& body) {
    return root.call_chrooted([&] {
      try {
        return body();
      } catch (const Error& e) {
        return "error: " + e.full();
      }
    });
  }

  sandbox::TempDir work_;
};

TEST_F(LoopDisk, GptDiskWithoutUdevResolvesThroughBlkidAndSysfs) {
  sandbox::LoopDevice disk(make_image(work_.path(), kGptLayout));
  run_checked({"mkfs.vfat", disk.partition(2)});
  run_checked({"mkfs.ext4", "-q", disk.partition(3)});
  const std::string uuid = sandbox::run({"blkid", "-s", "UUID", "-o", "value", disk.partition(3)}).out;
  auto root = make_root(/*udev=*/false);
  Mounted boot(disk.partition(3), root->path() + "/mnt/root", "ext4");

  const std::string out = in_root(*root, [] {
    events::Capture capture(Level::Debug);
    const Dir dir = Dir::open_ambient_dir("/mnt/root");
    std::ostringstream s;
    const Device part = list_dev_by_dir(dir);
    describe(part, s);
    const std::vector<Device> roots = part.find_all_roots();
    for (const Device& r : roots) describe(r, s);
    s << "esps: " << names(part.find_colocated_esps()) << "\n";
    s << "bios: " << names(part.find_colocated_bios_boot()) << "\n";
    s << "esp number: " << roots.at(0).get_esp_partition_number();
    s << "multipath: " << roots.at(0).is_mpath() << "\n";
    const filesystem::Filesystem fs = filesystem::inspect_filesystem(dir);
    s << "filesystem: " << fs.source << " " << fs.fstype << " " << fs.uuid.value_or("-") << "\n";
    size_t blkid_runs = 0;
    for (const auto& m : capture.messages()) blkid_runs += m.rfind("exec: \"blkid\" \"-p\"", 0) == 0;
    s << "blkid ran: " << (blkid_runs > 0) << "\n";
    return s.str();
  });
  const std::string name = fs::path(disk.path()).filename();
  EXPECT_EQ(out, replace_all("@p3 start=36864 partn=3 parttype=0fc63daf-8483-4772-8e79-3d69d8477de4\n"
                             "@ pttype=gpt\n"
                             "  @p1 start=2048 partn=1 parttype=21686148-6449-6e6f-744e-656564454649\n"
                             "  @p2 start=4096 partn=2 parttype=c12a7328-f81f-11d2-ba4b-00a0c93ec93b\n"
                             "  @p3 start=36864 partn=3 parttype=0fc63daf-8483-4772-8e79-3d69d8477de4\n"
                             "esps: @p2\n"
                             "bios: @p1\n"
                             "esp number: 2\n"
                             "multipath: 0\n"
                             "filesystem: /dev/@p3 ext4 " +
                                 uuid.substr(0, uuid.size() - 1) +
                                 "\n"
                                 "blkid ran: 1\n",
                             "@", name));
}

TEST_F(LoopDisk, WithAUdevDatabaseBlkidNeverRuns) {
  sandbox::LoopDevice disk(make_image(work_.path(), kGptLayout));
  auto root = make_root(/*udev=*/true);
  // A blkid that would record any call, first on PATH.
  fake_tools::install(root->path() + "/fakebin", {"blkid"});
  const std::string dev = disk.path();
  const std::string out = in_root(*root, [&] {
    setenv("PATH", "/fakebin:/usr/bin:/usr/sbin:/bin:/sbin", 1);
    setenv("FAKE_TOOL_LOG", "/run/tool.log", 1);
    events::Capture capture(Level::Debug);
    std::ostringstream s;
    const Device d = list_dev(dev);
    describe(d, s);
    s << "esp: " << (d.find_partition_of_esp_optional() ? "found" : "none") << "\n";
    for (const auto& m : capture.messages()) s << m << "\n";
    return s.str();
  });
  const std::string name = fs::path(dev).filename();
  // Types and table type stay empty: lsblk cannot read them without udev,
  // and nothing else is asked. Start and number still come from sysfs.
  EXPECT_EQ(out, replace_all("@\n"
                             "  @p1 start=2048 partn=1\n"
                             "  @p2 start=4096 partn=2\n"
                             "  @p3 start=36864 partn=3\n"
                             "esp: none\n"
                             "exec: \"lsblk\" \"-J\" \"-b\" \"-O\" \"/dev/@\"\n"
                             "backfilled partition to 1\n"
                             "backfilled partition to 2\n"
                             "backfilled partition to 3\n",
                             "@", name));
  EXPECT_FALSE(fs::exists(root->path() + "/run/tool.log")) << read_file(root->path() + "/run/tool.log");
}

TEST_F(LoopDisk, MbrDiskTakesTheFirstPartitionOfTypeEfOr06) {
  sandbox::LoopDevice disk(make_image(work_.path(), "label: dos\nsize=8MiB, type=83\nsize=16MiB, type=ef\n"));
  auto root = make_root(/*udev=*/false);
  const std::string dev = disk.path();
  auto query = [&] {
    return in_root(*root, [&] {
      const Device d = list_dev(dev);
      std::ostringstream s;
      describe(d, s);
      s << "esp: " << d.find_partition_of_esp().name << " number " << d.get_esp_partition_number();
      s << "bios: " << names(d.find_colocated_bios_boot()) << "\n";
      s << "order:";
      for (const std::string& n : printed_order(d)) s << " " << n;
      return s.str();
    });
  };
  // Splits a query's answer into the description and lsblk's partition order.
  auto split = [](const std::string& answer) {
    const size_t at = answer.rfind("order:");
    return std::make_pair(answer.substr(0, at), answer.substr(at + 6));
  };
  const std::string name = fs::path(dev).filename();
  EXPECT_EQ(split(query()).first, replace_all("@ pttype=dos\n"
                                              "  @p1 start=2048 partn=1 parttype=0x83\n"
                                              "  @p2 start=18432 partn=2 parttype=0xef\n"
                                              "esp: @p2 number 2\n"
                                              "bios: (none)\n",
                                              "@", name));
  // With a FAT16 partition (0x06) as well, the first of the two in lsblk's
  // order is the ESP: the one ahead in the table when lsblk lists the
  // partitions in table order, as it normally does. blkid reads the table
  // from the disk, so the kernel's partitions can stay.
  run_checked({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", "--part-type", dev, "1", "6"});
  const auto [text, order] = split(query());
  const bool table_order = order == " " + name + "p1 " + name + "p2";
  EXPECT_EQ(text, replace_all(std::string("@ pttype=dos\n"
                                          "  @p1 start=2048 partn=1 parttype=0x6\n"
                                          "  @p2 start=18432 partn=2 parttype=0xef\n") +
                                  (table_order ? "esp: @p1 number 1\n" : "esp: @p2 number 2\n") + "bios: (none)\n",
                              "@", name))
      << "lsblk order: " << order;
}

TEST_F(LoopDisk, ZfsDatasetResolvesThroughTheFirstPoolMember) {
  sandbox::LoopDevice disk(make_image(work_.path(), kGptLayout));
  auto root = make_root(/*udev=*/false);
  fake_tools::install(root->path() + "/fakebin", {"zpool"});
  // ZFS cannot be mounted here; a tmpfs whose source reads like a dataset
  // is what findmnt reports for one.
  Mounted tank("ZFS=tank/ROOT/default", root->path() + "/mnt/tank", "tmpfs");
  Mounted ghost("ZFS=ghost/data", root->path() + "/mnt/ghost", "tmpfs");
  Mounted bare("ZFS=bare", root->path() + "/mnt/bare", "tmpfs");
  fs::create_directories(root->path() + "/run/zpool");
  std::ofstream(root->path() + "/run/zpool/tank.list")
      << "tank\t63.5G\t1.2G\t62.3G\t-\t-\t0%\t1%\t1.00x\tONLINE\t-\n"
      << "\tmirror-0\t63.5G\t1.2G\t62.3G\t-\t-\t0%\t1.2%\t-\tONLINE\n"
      << "\t  " << disk.partition(3) << "\t-\t-\t-\t-\t-\t-\t-\t-\tONLINE\n"
      << "\t  /dev/disk/by-id/wwn-0x5000-part3\t-\t-\t-\t-\t-\t-\t-\t-\tONLINE\n";
  std::ofstream(root->path() + "/run/zpool/bare.list") << "bare\t1G\n\tmirror-0\t1G\n\t  vdb1\t-\n";

  const std::string out = in_root(*root, [] {
    setenv("PATH", "/fakebin:/usr/bin:/usr/sbin:/bin:/sbin", 1);
    setenv("FAKE_ZPOOL_DIR", "/run/zpool", 1);
    setenv("FAKE_TOOL_LOG", "/run/tool.log", 1);
    std::ostringstream s;
    for (const char* mnt : {"/mnt/tank", "/mnt/ghost", "/mnt/bare"}) {
      try {
        const std::string path = list_dev_by_dir(Dir::open_ambient_dir(mnt)).path();
        s << mnt << ": " << path << "\n";
      } catch (const Error& e) {
        s << mnt << ": " << e.full() << "\n";
      }
    }
    return s.str();
  });
  EXPECT_EQ(out, "/mnt/tank: " + disk.partition(3) +
                     "\n"
                     "/mnt/ghost: Finding block device for ZFS dataset ZFS=ghost/data: Querying ZFS pool ghost: "
                     "Subprocess failed: ExitStatus(unix_wait_status(256))\n"
                     "cannot open 'ghost': no such pool\n\n"
                     "/mnt/bare: Finding block device for ZFS dataset ZFS=bare: "
                     "Could not find a block device backing ZFS pool bare\n");
  EXPECT_EQ(read_file(root->path() + "/run/tool.log"),
            "zpool list -H -v -P tank\nzpool list -H -v -P ghost\nzpool list -H -v -P bare\n");
}

}  // namespace
}  // namespace malven::blockdev
