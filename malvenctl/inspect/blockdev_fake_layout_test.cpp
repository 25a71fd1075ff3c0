// Root disks, ESPs and partition numbers on layouts this machine cannot
// build (RAID, multipath): canned lsblk and blkid answers and a fake sysfs
// tree mounted over /sys of a sandbox root, the queries run chrooted into
// it.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_tools.hpp"
#include "inspect/blockdev.hpp"
#include "sandbox.hpp"
#include "support/events.hpp"

namespace malven::blockdev {
namespace {

// One line per device, children indented below it.
void describe(const Device& d, std::ostringstream& out, int depth = 0) {
  out << std::string(2 * depth, ' ') << d.name;
  if (d.start) out << " start=" << *d.start;
  if (d.partn) out << " partn=" << *d.partn;
  if (d.pttype) out << " pttype=" << *d.pttype;
  // Eight characters are enough to tell the types apart here. The letter case is kept as the
  // record has it.
  if (d.parttype) out << " parttype=" << d.parttype->substr(0, 8);
  out << "\n";
  if (d.children) {
    for (const Device& c : *d.children) describe(c, out, depth + 1);
  }
}

std::string names(const std::optional<std::vector<Device>>& devices) {
  // An absent list prints "(none)", while a present but empty one prints an empty string, so the
  // two stay distinguishable in the expected text.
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

// Each test calls make_root first, which records the layout directory that in_root then turns into
// the fake tools' environment. The queries hand their findings back as one string, and the
// expectations are checked outside the chroot.
class FakeLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, so no namespace is entered, and the test body does not
    // run.
    if (auto why = sandbox::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    // This has to come before any bind mount, so that the mounts made over the sandbox root stay
    // out of the machine's own mount table.
    sandbox::enter_private_mount_namespace();
  }

  // A sandbox root showing `layout`'s sysfs (and its /dev, when it has
  // one), with the fake tools first on PATH inside.
  std::unique_ptr<sandbox::SandboxRoot> make_root(const std::string& layout, bool udev) {
    sandbox::RootOptions options;
    // The canned answers are read inside the chroot through the same absolute path as outside, so
    // their directory has to be visible there too.
    options.ro_binds = {fake_tools::dir()};
    auto root = std::make_unique<sandbox::SandboxRoot>(options);
    layout_ = fake_tools::dir() + "/" + layout;
    bind(layout_ + "/sys", root->path() + "/sys");
    if (std::filesystem::exists(layout_ + "/dev")) bind(layout_ + "/dev", root->path() + "/dev");
    // An empty directory is enough, since only its existence is tested. It has to be there before
    // the first query, because the answer is kept for the rest of the process.
    if (udev) std::filesystem::create_directories(root->path() + "/run/udev/data");
    fake_tools::install(root->path() + "/fakebin", {"lsblk", "blkid"});
    return root;
  }

  // Runs `body` in the root with the layout's canned answers; the tools
  // that ran are in /run/tool.log there.
  std::string in_root(const sandbox::SandboxRoot& root, const std::function<std::string()>& body) {
    const std::string layout = layout_;
    return root.call_chrooted([&] {
      setenv("PATH", "/fakebin:/usr/bin:/usr/sbin:/bin:/sbin", 1);
      setenv("FAKE_LSBLK_DIR", (layout + "/lsblk").c_str(), 1);
      setenv("FAKE_BLKID_DIR", (layout + "/blkid").c_str(), 1);
      setenv("FAKE_TOOL_LOG", "/run/tool.log", 1);
      try {
        return body();
      } catch (const Error& e) {
        // A malven::Error that escapes the body becomes the whole answer, and whatever the body
        // had gathered so far is lost. Tests that expect an error and want to go on catch it
        // themselves.
        return "error: " + e.full();
      }
    });
  }

 private:
  static void bind(const std::string& from, const std::string& to) {
    // MS_REC carries along mounts that lie below the source directory.
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      throw std::runtime_error("bind " + from + ": " + std::strerror(errno));
    }
  }
  std::string layout_;
};

TEST_F(FakeLayout, MirrorOnTwoDisksGivesBothDisksEspsAndBiosBootPartitions) {
  auto root = make_root("fake-raid1", /*udev=*/false);
  const std::string out = in_root(*root, [] {
    const Device md = list_dev("/dev/md127");
    const std::vector<Device> roots = md.find_all_roots();
    std::ostringstream s;
    for (const Device& r : roots) describe(r, s);
    s << "esps: " << names(md.find_colocated_esps()) << "\n";
    s << "bios: " << names(md.find_colocated_bios_boot()) << "\n";
    // No line end is added here because the number is the sysfs attribute as read, "2\n", which
    // already brings its own.
    for (const Device& r : roots) s << r.name << " esp number: " << r.get_esp_partition_number();
    return s.str();
  });
  // The disk reached through the last-printed member (sdb3) comes first;
  // everything lsblk left empty came from blkid and sysfs.
  EXPECT_EQ(out,
            "sdb pttype=gpt\n"
            "  sdb1 start=2048 partn=1 parttype=21686148\n"
            "  sdb2 start=4096 partn=2 parttype=c12a7328\n"
            "  sdb3 start=1052672 partn=3 parttype=a19d880f\n"
            "    md127\n"
            "sda pttype=gpt\n"
            "  sda1 start=2048 partn=1 parttype=21686148\n"
            "  sda2 start=4096 partn=2 parttype=c12a7328\n"
            "  sda3 start=1052672 partn=3 parttype=a19d880f\n"
            "    md127\n"
            "  sda4 start=22024192 partn=4 parttype=a19d880f\n"
            "    md125\n"
            "  sda5 start=24121344 partn=5 parttype=a19d880f\n"
            "    md125\n"
            "esps: sdb2 sda2\n"
            "bios: sdb1 sda1\n"
            "sdb esp number: 2\n"
            "sda esp number: 2\n");
  // Every query lists afresh: the inverse listing once and each disk once
  // per query (three queries), nothing cached.
  const std::string log = read_file(root->path() + "/run/tool.log");
  // The patterns end in a line feed so that "/dev/sda" does not also count "/dev/sda3".
  auto count = [&](const std::string& line) {
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  // The three queries are find_all_roots, find_colocated_esps and find_colocated_bios_boot. The
  // first list_dev is logged without --inverse and so is not counted, and get_esp_partition_number
  // works on the disks already listed.
  EXPECT_EQ(count("lsblk -J -b -O --inverse /dev/md127\n"), 3u);
  EXPECT_EQ(count("lsblk -J -b -O /dev/sda\n"), 3u);
  EXPECT_EQ(count("lsblk -J -b -O /dev/sdb\n"), 3u);
  // sda2 is probed once for each listing of sda. The inverse listing adds nothing, as md127 is
  // built on sda3 and sdb3.
  EXPECT_EQ(count("blkid -p -o export /dev/sda2\n"), 3u);
}

TEST_F(FakeLayout, DiskReachedTwiceIsListedOnceAndDisksAndPartitionsFindTheirOwnDisk) {
  auto root = make_root("fake-raid1", /*udev=*/false);
  const std::string out = in_root(*root, [] {
    std::ostringstream s;
    // md125 has two members, sda4 and sda5, on the same disk, so sda is reached twice but must
    // appear once.
    s << "md125 roots: " << names(list_dev("/dev/md125").find_all_roots()) << "\n";
    const Device sda = list_dev("/dev/sda");
    s << "sda roots: " << names(sda.find_all_roots()) << "\n";
    const Device sdb2 = list_dev("/dev/sdb2");
    s << "sdb2 parents: " << names(sdb2.list_parents()) << "\n";
    s << "sda parents: " << names(sda.list_parents()) << "\n";
    // The search goes up to the disk sdb and down again to its ESP, which here is the very
    // partition it started from.
    s << "sdb2 esps: " << names(sdb2.find_colocated_esps()) << "\n";
    return s.str();
  });
  EXPECT_EQ(out,
            "md125 roots: sda\n"
            "sda roots: sda\n"
            "sdb2 parents: sdb\n"
            "sda parents: (none)\n"
            "sdb2 esps: sdb2\n");
}

TEST_F(FakeLayout, MultipathDiskNumbersItsEspFromTheDeviceName) {
  auto root = make_root("fake-multipath", /*udev=*/true);
  const std::string out = in_root(*root, [] {
    std::ostringstream s;
    const Device mpatha = list_dev("/dev/mapper/mpatha");
    // The description shows no partn for the partitions, so the ESP's number below can come only
    // from its name. The ESP's type is in upper case, which also exercises the comparison that
    // ignores case.
    describe(mpatha, s);
    s << "mpatha multipath: " << mpatha.is_mpath() << "\n";
    // The number taken from the name "mpatha-part2" is a bare "2", unlike the sysfs attribute, so
    // the line end is added here.
    s << "mpatha esp: " << mpatha.find_partition_of_esp().name << " number " << mpatha.get_esp_partition_number()
      << "\n";
    const Device vdb = list_dev("/dev/vdb");
    s << "vdb multipath: " << vdb.is_mpath() << "\n";
    // The error is caught inside the body so that the lines gathered before it are kept and the
    // next case still runs.
    try {
      // vdb is not multipath, so no number is taken from the name "vdb1" although it ends in a
      // digit. The error names the partition, not the disk.
      vdb.get_esp_partition_number();
    } catch (const Error& e) {
      s << "vdb: " << e.full() << "\n";
    }
    // For a record with nothing but an unknown name, is_mpath fails with the system's error
    // instead of answering false.
    Device gone;
    gone.name = "gone";
    try {
      gone.is_mpath();
    } catch (const Error& e) {
      s << "gone: " << e.full() << "\n";
    }
    return s.str();
  });
  EXPECT_EQ(out,
            "mpatha pttype=gpt\n"
            "  mpatha-part1 pttype=gpt parttype=21686148\n"
            "  mpatha-part2 pttype=gpt parttype=C12A7328\n"
            "mpatha multipath: 1\n"
            "mpatha esp: mpatha-part2 number 2\n"
            "vdb multipath: 0\n"
            "vdb: Not supported for vdb1\n"
            "gone: No such file or directory (os error 2)\n");
  // With a udev database present nothing asks blkid.
  EXPECT_EQ(read_file(root->path() + "/run/tool.log").find("blkid"), std::string::npos);
}

}  // namespace
}  // namespace malven::blockdev
