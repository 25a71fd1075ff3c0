// Fixed-seed mutation runs over the readers of what lsblk, blkid, zpool,
// findmnt and sysfs print, and of the installation record: whatever the
// bytes, a reader gives a value or throws malven::Error, and never reads
// out of bounds (the sanitizer tree checks that). A smaller run goes
// through the fake tools to check that the errors keep their contexts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fake_tools.hpp"
#include "inspect/aleph_version.hpp"
#include "inspect/blockdev.hpp"
#include "inspect/filesystem.hpp"
#include "inspect/mount.hpp"
#include "sandbox.hpp"

namespace malven {
namespace {

// Returns a copy of `s` with one to four random edits. All choices come from `rng` by remainder,
// not through the standard distributions, whose results may differ between libraries, so a seed
// gives the same inputs everywhere.
std::string mutate(std::string s, std::mt19937_64& rng) {
  // Mostly characters with a meaning in JSON, numbers or key=value lines, plus a NUL, an invalid
  // UTF-8 byte and the two bytes of one valid character. The NUL inside is why the length below
  // comes from sizeof, less the closing NUL, and not from strlen.
  const char kBytes[] = "{}[]\",:\\ntfu0123456789.eE-+x \t\n\r\x00\xff\xc3\xa9/=";
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    // May equal the size, which lets an insertion append; the cases that erase or overwrite test
    // for it first.
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    const char byte = kBytes[rng() % (sizeof kBytes - 1)];
    switch (rng() % 6) {
      case 0: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
      case 1:
        if (at < s.size()) s.erase(at, 1 + rng() % 8);
        break;
      case 2:
        if (at < s.size()) s[at] = byte;
        break;
      case 3: s.resize(at); break;  // truncation
      case 4: {                     // a piece of the text repeated elsewhere
        // The test for an empty text is needed: an earlier truncation may have left nothing, and a
        // remainder by zero is undefined.
        const std::size_t from = s.empty() ? 0 : rng() % s.size();
        // Copies at most 23 bytes, fewer near the end, where substr stops by itself.
        s.insert(at, s.substr(from, rng() % 24));
        break;
      }
      default:
        if (at < s.size()) s[at] = static_cast<char>(rng());
        break;
    }
  }
  return s;
}

// Nested four deep (sda, sda2, md0, md0p1), with both 0x-style and GUID partition types, so edits
// also reach the recursion through children.
const std::string kLsblk =
    R"({"blockdevices":[{"name":"sda","path":"/dev/sda","maj:min":"8:0","size":21474836480,"pttype":"dos","start":null,"children":[{"name":"sda1","maj:min":"8:1","size":1048576,"parttype":"0x83","partn":1,"start":2048,"fstype":"ext4","uuid":"e21d86a2-606e-410b-8e2f-01a4133418cd"},{"name":"sda2","size":536870912,"parttype":"0xef","pttype":"dos","children":[{"name":"md0","size":1,"pttype":"gpt","children":[{"name":"md0p1","size":1,"parttype":"C12A7328-F81F-11D2-BA4B-00A0C93EC93B"}]}]}]}]})";
// The same kind of listing with every record as an array, where the position and not a key tells
// the field.
const std::string kLsblkArray =
    R"([[["vda",null,"Disk",null,"0xef",null,1,[["vda1",null,null,null,"0x06",null,1,null,4096,"252:1",2048,null,null,null,null,null]],8192,"252:0",null,null,null,null,"/dev/vda","dos"]]])";
const std::string kFindmnt =
    R"({"filesystems":[{"source":"/dev/vda3","target":"/boot","maj:min":"252:3","fstype":"ext4","options":"rw,relatime","uuid":"e21d86a2-606e-410b-8e2f-01a4133418cd","children":[{"source":"tmpfs","target":"/boot/x","maj:min":"0:5","fstype":"tmpfs","options":"rw","uuid":null}]}]})";
// One line ends in \r\n, the others in \n, so both endings are in the seed before any mutation.
const std::string kBlkid =
    "DEVNAME=/dev/"
    "loop0p2\nUUID=6948-5950\nTYPE=vfat\nPART_ENTRY_SCHEME=gpt\r\nPART_ENTRY_TYPE=c12a7328-f81f-11d2-ba4b-"
    "00a0c93ec93b\nPTTYPE=gpt\n";
const std::string kZpool =
    "tank\t10G\t1G\t9G\t-\t-\t0%\t10%\t1.00x\tONLINE\t-\n\tmirror-0\t10G\t1G\t9G\t-\t-\t0%\t10%\t-\tONLINE\n\t  "
    "/dev/vdb1\t-\t-\t-\t-\t-\t-\t-\t-\tONLINE\n";

// Runs `read` on mutations of each seed; counts both outcomes, which must
// both occur for the run to prove anything.
template <class F>
void fuzz(const std::vector<std::string>& seeds, std::uint64_t seed, int rounds, F&& read) {
  std::mt19937_64 rng(seed);
  std::size_t read_ok = 0, refused = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::string input = mutate(seeds[static_cast<std::size_t>(i) % seeds.size()], rng);
    try {
      read(input);
      ++read_ok;
    } catch (const Error& e) {
      // A refusal without a text would be useless to the caller, so it ends the run at once.
      ASSERT_FALSE(e.full().empty());
      ++refused;
    }
  }
  EXPECT_GT(read_ok, 0u);
  EXPECT_GT(refused, 0u);
}

TEST(ToolOutputFuzz, LsblkRecordsAndTheQueriesOnThem) {
  // The queries run inside the same reader call, so an Error from one of them counts as refused
  // just like one from parsing.
  fuzz({kLsblk, kLsblkArray}, 0x6c73626c6b, 20000, [](const std::string& text) {
    const blockdev::DevicesOutput out = blockdev::parse_devices_output(text);
    for (const blockdev::Device& d : out.blockdevices) {
      (void)d.path();
      (void)d.find_partition_of_type(blockdev::kEspTypeGuid);
      (void)d.find_partition_of_esp_optional();  // "Unsupported partition table type: " for odd tables
    }
  });
}

TEST(ToolOutputFuzz, FindmntRecordsOfBothReaders) {
  fuzz({kFindmnt}, 0x66696e646d6e74, 20000, [](const std::string& text) { mount::parse_findmnt(text); });
  fuzz({kFindmnt}, 0x66696e64, 20000, [](const std::string& text) {
    const filesystem::Findmnt out = filesystem::parse_findmnt(text);
    // The two lists are parallel, so no mutation may make their lengths differ. ASSERT_EQ leaves
    // only this lambda; the failure is still recorded.
    ASSERT_EQ(out.device_numbers.size(), out.filesystems.size());
  });
}

TEST(ToolOutputFuzz, BlkidZpoolSysfsAndTheInstallationRecord) {
  std::mt19937_64 rng(0x626c6b6964);
  // Not run through fuzz(): these two readers have no catch around them, so an Error from either
  // fails the test. They must cope with every mutation by giving fewer entries or no path.
  for (int i = 0; i < 20000; ++i) {
    const std::string blkid = mutate(kBlkid, rng);
    for (const auto& [key, value] : blockdev::parse_blkid_export(blkid)) {
      ASSERT_EQ(key.find('\n'), std::string::npos);
      ASSERT_EQ(value.find('\n'), std::string::npos);
    }
    if (const auto path = blockdev::zpool_member_path(mutate(kZpool, rng))) {
      ASSERT_EQ(path->front(), '/');
      ASSERT_EQ(path->find('\t'), std::string::npos);
    }
  }
  // The last seed is UINT32_MAX itself, so an inserted digit can push it over the limit passed to
  // the reader.
  fuzz({"2048\n", " +36864 \n", "4294967295"}, 0x7379736673, 20000,
       [](const std::string& text) { blockdev::parse_sysfs_number(text, UINT32_MAX); });
  fuzz({R"({"build":"41.1","version":"41.20250101.3.0","ref":["a",{"b":null}]})", R"(["9.4"])"}, 0x616c657068, 20000,
       [](const std::string& text) { tamrok::parse_aleph(text); });
}

// Mutated answers through fake tools: the errors keep the contexts the
// callers rely on.
TEST(ToolOutputFuzz, ListingAndInspectionErrorsKeepTheirContext) {
  fake_tools::OnPath fakes({"lsblk", "blkid", "findmnt"});
  sandbox::TempDir dir;
  setenv("FAKE_LSBLK_DIR", dir.path().c_str(), 1);
  setenv("FAKE_BLKID_DIR", dir.path().c_str(), 1);  // no canned probes: blkid finds nothing
  const std::string findmnt_output = dir.path() + "/findmnt.json";
  setenv("FAKE_FINDMNT_OUTPUT", findmnt_output.c_str(), 1);
  const Dir here = Dir::open_ambient_dir(dir.path());
  std::mt19937_64 rng(0x636f6e74657874);
  for (int i = 0; i < 120; ++i) {
    // The temporary stream closes at the end of the statement, so the whole text is on disk before
    // list_dev runs. Truncation keeps the tail of a longer earlier round out of it.
    std::ofstream(dir.path() + "/fuzz.json", std::ios::trunc) << mutate(kLsblk, rng);
    try {
      blockdev::list_dev("/dev/fuzz");
    } catch (const Error& e) {
      // The first entry of the chain is the outermost context. A round that throws nothing passes
      // too, since some mutations stay readable.
      ASSERT_EQ(e.chain().front(), "Listing device /dev/fuzz") << e.full();
    }
    std::ofstream(findmnt_output, std::ios::trunc) << mutate(kFindmnt, rng);
    try {
      mount::inspect_filesystem_of_dir(here);
    } catch (const Error& e) {
      ASSERT_EQ(e.chain().front(), "Inspecting filesystem") << e.full();
    }
    // Reads the same mutated answer as the call before it, but must report under its own context,
    // which names the directory.
    try {
      filesystem::inspect_filesystem(here);
    } catch (const Error& e) {
      ASSERT_EQ(e.chain().front(), "Inspecting filesystem \".\"") << e.full();
    }
  }
  // The environment belongs to the whole process, so the variables are removed before other tests
  // run.
  for (const char* v : {"FAKE_LSBLK_DIR", "FAKE_BLKID_DIR", "FAKE_FINDMNT_OUTPUT"}) unsetenv(v);
}

}  // namespace
}  // namespace malven
