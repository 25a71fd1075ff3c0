// Block-device records without devices: reading lsblk's JSON, the ESP and
// partition-type lookups on records, the blkid and sysfs readers, and the
// listing's errors through a fake lsblk and blkid.
#include "inspect/blockdev.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_tools.hpp"
#include "support/error_of.hpp"
#include "support/events.hpp"

namespace malven::blockdev {
namespace {

void write_file(const std::string& path, const std::string& text) {
  // Creating the parents lets a test write "inverse/empty.json" without preparing the
  // subdirectory.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// A scratch directory for canned outputs, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string templ = "/tmp/malven-blockdev.XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs a writable buffer and not a literal.
    path_ = ::mkdtemp(templ.data());
  }
  ~Scratch() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An excerpt of `lsblk -J -b -O /dev/loop0` (util-linux 2.38, no udev
// database) with most of its sixty columns, on a GPT disk.
const char* const kLsblkLoopDisk = R"({
   "blockdevices": [
      {
         "alignment": 0, "disc-aln": 0, "dax": false, "disc-gran": 4096, "disc-max": 4294966784,
         "fsavail": null, "fsroots": [null], "fssize": null, "fstype": null, "fsused": null,
         "group": "root", "hctl": null, "hotplug": false, "kname": "loop0", "label": null,
         "log-sec": 512, "maj:min": "7:0", "min-io": 512, "mode": "brw-------", "model": null,
         "name": "loop0", "partflags": null, "partlabel": null, "parttype": null,
         "parttypename": null, "partuuid": null, "path": "/dev/loop0", "pkname": null,
         "pttype": null, "ptuuid": null, "ro": false, "rm": false, "serial": null,
         "size": 67108864, "start": null, "type": "loop", "uuid": null, "mountpoints": [null],
         "children": [
            {
               "kname": "loop0p2", "maj:min": "259:1", "name": "loop0p2", "partlabel": "EFI-SYSTEM",
               "parttype": "c12a7328-f81f-11d2-ba4b-00a0c93ec93b", "partuuid": "9191da79-3e60-7940-8620-745ed13842f2",
               "path": "/dev/loop0p2", "pkname": "loop0", "pttype": "gpt", "size": 16777216,
               "start": 4096, "type": "part", "fstype": "vfat", "label": "ESP", "uuid": "6948-5950",
               "zone-amax": 0
            }
         ]
      }
   ]
})";

// The disk shows two ways for a field to be empty: "start" is null in the text and "partn" isn't
// there at all. Both must read as no value, and columns without a field, such as "zone-amax", must
// not be errors.
TEST(DeviceRecord, ReadsLsblkOutputAndSkipsOtherColumns) {
  const DevicesOutput out = parse_devices_output(kLsblkLoopDisk);
  ASSERT_EQ(out.blockdevices.size(), 1u);
  const Device& disk = out.blockdevices[0];
  EXPECT_EQ(disk.name, "loop0");
  EXPECT_EQ(disk.size, 67108864u);
  EXPECT_EQ(disk.maj_min, "7:0");
  EXPECT_EQ(disk.lsblk_path, "/dev/loop0");
  for (const auto* absent : {&disk.serial, &disk.model, &disk.partlabel, &disk.parttype, &disk.partuuid, &disk.label,
                             &disk.fstype, &disk.uuid, &disk.pttype}) {
    EXPECT_FALSE(absent->has_value());
  }
  EXPECT_FALSE(disk.start.has_value());
  EXPECT_FALSE(disk.partn.has_value());
  ASSERT_TRUE(disk.children.has_value());
  ASSERT_EQ(disk.children->size(), 1u);
  // The expected partition is built in full and compared as a whole, so a field the reader fills
  // by mistake fails the test too. Serial, model, partn and children stay unset here because the
  // excerpt has none for it.
  Device esp;
  esp.name = "loop0p2";
  esp.partlabel = "EFI-SYSTEM";
  esp.parttype = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";
  esp.partuuid = "9191da79-3e60-7940-8620-745ed13842f2";
  esp.size = 16777216;
  esp.maj_min = "259:1";
  esp.start = 4096;
  esp.label = "ESP";
  esp.fstype = "vfat";
  esp.uuid = "6948-5950";
  esp.lsblk_path = "/dev/loop0p2";
  esp.pttype = "gpt";
  EXPECT_EQ(disk.children->at(0), esp);
}

// The column tells where reading stopped. A missing field is reported at the closing brace of its
// record: in the first case that brace is character 27. A value of the wrong type is reported at
// its last character, as with "1" ending at 41, and a duplicate at the end of the second key, 46.
TEST(DeviceRecord, ReaderErrorsNameTheProblemAndItsPlace) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"blockdevices":[{"size":1}]})", "missing field `name` at line 1 column 27"},
      {R"({"blockdevices":[{"name":"sda"}]})", "missing field `size` at line 1 column 31"},
      {R"({})", "missing field `blockdevices` at line 1 column 2"},
      {R"({"blockdevices":[{"name":"sda","size":"1"}]})",
       "invalid type: string \"1\", expected u64 at line 1 column 41"},
      {R"({"blockdevices":[{"name":"sda","size":1,"name":"sdb"}]})", "duplicate field `name` at line 1 column 46"},
      {R"({"blockdevices":[{"name":"sda","size":1,"partn":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 58"},
      {R"({"blockdevices":[{"name":null,"size":1}]})", "invalid type: null, expected a string at line 1 column 29"},
      {R"({"blockdevices":{"name":"sda"}})", "invalid type: map, expected a sequence at line 1 column 30"},
      {R"({"blockdevices":["sda"]})", "invalid type: string \"sda\", expected struct Device at line 1 column 22"},
      {R"({"blockdevices":[{"name":"sda","size":1,"children":{}}]})",
       "invalid type: map, expected a sequence at line 1 column 53"},
      {R"(["x"])", "invalid type: string \"x\", expected a sequence at line 1 column 4"},
      {R"([[["sda"]]])", "invalid length 1, expected struct Device with 16 elements at line 1 column 9"},
      {R"([])", "invalid length 0, expected struct DevicesOutput with 1 element at line 1 column 2"},
      {R"({"blockdevices":[]} {})",
       "parse error at line 1, column 21: syntax error while parsing value - unexpected '{'; "
       "expected end of input"},
      {R"({"blockdevices":[{"name":"sda","si)",
       "parse error at line 1, column 35: syntax error while parsing object key - invalid string: "
       "missing closing quote; last read: '\"si'; expected string literal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { parse_devices_output(c.json); }).full(), c.error) << c.json;
  }
}

// Records may come as arrays, matched by position alone, so reordering the fields of the record
// breaks this test. In the outer device the third value is the model and the ninth the size; in
// the nested one the seventh is partn and the eleventh start. The outermost array stands for the
// document with its single field, the list of devices.
TEST(DeviceRecord, AcceptsTheArrayFormInDeclarationOrder) {
  const DevicesOutput out = parse_devices_output(
      R"([[["vda",null,"Disk",null,null,null,null,[["vda1",null,null,null,"0xef",null,1,null,4096,"252:1",2048,null,null,null,null,null]],8192,"252:0",null,null,null,null,"/dev/vda","dos"]]])");
  const Device& d = out.blockdevices.at(0);
  EXPECT_EQ(d.model, "Disk");
  EXPECT_EQ(d.size, 8192u);
  EXPECT_EQ(d.pttype, "dos");
  EXPECT_EQ(d.children->at(0).parttype, "0xef");
  EXPECT_EQ(d.children->at(0).partn, 1u);
  EXPECT_EQ(d.children->at(0).start, 2048u);
}

TEST(DeviceRecord, PathIsThePathColumnElseDevAndTheName) {
  Device d;
  d.name = "vda";
  EXPECT_EQ(d.path(), "/dev/vda");
  // A device-mapper node doesn't sit at /dev plus its name, which is why the column has to win
  // once it is set.
  d.lsblk_path = "/dev/mapper/mpatha";
  EXPECT_EQ(d.path(), "/dev/mapper/mpatha");
}

// Leaves children unset, so lookups asked of the result itself return null before they look at its
// table type.
Device partition(const std::string& name, std::optional<std::string> parttype,
                 std::optional<std::string> pttype = std::nullopt) {
  Device d;
  d.name = name;
  d.parttype = std::move(parttype);
  d.pttype = std::move(pttype);
  return d;
}

// Always sets children, even to an empty list. That differs from partition(): a lookup gets past
// its test for children and goes on to judge the table type, which the nested "atari" case needs.
Device disk(const std::string& name, std::optional<std::string> pttype, std::vector<Device> children) {
  Device d;
  d.name = name;
  d.pttype = std::move(pttype);
  d.children = std::move(children);
  return d;
}

// A partition type that is neither ESP nor BIOS boot, for entries the lookups must pass over.
constexpr const char* kLinux = "0fc63daf-8483-4772-8e79-3d69d8477de4";

// Each case asks one record for its ESP and names the expected partition. The cases run through
// the GPT branch, the MBR branch with the spellings its number reader takes or refuses, and the
// descent into nested tables.
TEST(EspLookup, FollowsThePartitionTableType) {
  const std::string esp(kEspTypeGuid);
  std::string upper = esp;
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    Device disk;
    const char* esp;  // name of the answer, nullptr for none
  };
  // Some answers need tracing. "0Xef" keeps its prefix, since only a lower-case one is removed,
  // and fails at the X. "0x1ef" is 495, above 255. "0x" holds no digits, so sda1 is skipped and
  // sda2 is found. In the nested case sda has no child with the ESP GUID, sda1 has a table type
  // but no children, and the answer comes from the "dos" table of sda2. In the last case md0 has
  // no table type, so its matching child is never reached.
  const Case cases[] = {
      {"gpt", disk("vda", "gpt", {partition("vda1", kLinux), partition("vda2", esp), partition("vda3", esp)}), "vda2"},
      {"gpt type printed in upper case", disk("vda", "gpt", {partition("vda1", upper)}), "vda1"},
      {"no table type: gpt lookup",
       disk("vda", std::nullopt, {partition("vda1", std::nullopt), partition("vda2", esp)}), "vda2"},
      {"gpt without an ESP", disk("vda", "gpt", {partition("vda1", kLinux)}), nullptr},
      {"guid of another length", disk("vda", "gpt", {partition("vda1", esp + " ")}), nullptr},
      {"no children", partition("vda", std::nullopt, "gpt"), nullptr},
      {"mbr 0x83 and 0xef", disk("sda", "dos", {partition("sda1", "0x83"), partition("sda2", "0xef")}), "sda2"},
      {"mbr 0x06 ahead of 0xef", disk("sda", "dos", {partition("sda1", "0x06"), partition("sda2", "0xef")}), "sda1"},
      {"mbr without 0x", disk("sda", "dos", {partition("sda1", "ef")}), "sda1"},
      {"mbr upper-case digits", disk("sda", "dos", {partition("sda1", "0xEF")}), "sda1"},
      {"mbr plus sign", disk("sda", "dos", {partition("sda1", "0x+6")}), "sda1"},
      {"mbr leading zeros", disk("sda", "dos", {partition("sda1", "0x00ef")}), "sda1"},
      {"mbr upper-case X never matches", disk("sda", "dos", {partition("sda1", "0Xef")}), nullptr},
      {"mbr value above 0xff", disk("sda", "dos", {partition("sda1", "0x1ef")}), nullptr},
      {"mbr minus sign", disk("sda", "dos", {partition("sda1", "-0xef")}), nullptr},
      {"mbr empty after 0x", disk("sda", "dos", {partition("sda1", "0x"), partition("sda2", "0xef")}), "sda2"},
      {"mbr lone sign", disk("sda", "dos", {partition("sda1", "+")}), nullptr},
      {"mbr gpt guid is no mbr type", disk("sda", "dos", {partition("sda1", esp)}), nullptr},
      {"mbr without types", disk("sda", "dos", {partition("sda1", std::nullopt)}), nullptr},
      {"nested table below a partition",
       disk("sda", "gpt",
            {partition("sda1", kLinux, "gpt"),
             disk("sda2", "dos", {partition("sda2p1", "0x83"), partition("sda2p2", "0xef")})}),
       "sda2p2"},
      {"nested devices without a table type are not searched",
       disk("sda", "gpt", {disk("md0", std::nullopt, {partition("md0p1", esp)})}), nullptr},
  };
  for (const auto& c : cases) {
    const Device* found = c.disk.find_partition_of_esp_optional();
    // A null name means that no ESP is expected; find_partition_of_esp would throw for such a
    // record, so the loop moves on before calling it.
    if (!c.esp) {
      EXPECT_EQ(found, nullptr) << c.what;
      continue;
    }
    // Must be an ASSERT, as the next line dereferences the pointer.
    ASSERT_NE(found, nullptr) << c.what;
    EXPECT_EQ(found->name, c.esp) << c.what;
    // The answer is a part of the record it was asked of.
    EXPECT_EQ(&c.disk.find_partition_of_esp(), found) << c.what;
  }
}

TEST(EspLookup, OtherTableTypesAndAbsenceAreErrors) {
  // The child would match as an MBR type, but the table type is judged first and the search throws
  // without looking at it.
  const Device atari = disk("sda", "atari", {partition("sda1", "0xef")});
  EXPECT_EQ(error_of([&] { atari.find_partition_of_esp_optional(); }).full(),
            "Unsupported partition table type: atari");
  // A nested table of an unsupported type ends the search too.
  const Device nested = disk("sda", "gpt", {disk("sda1", "atari", {})});
  EXPECT_EQ(error_of([&] { nested.find_partition_of_esp_optional(); }).full(),
            "Unsupported partition table type: atari");
  Device none = disk("vda", "gpt", {partition("vda1", kLinux)});
  // Makes path() differ from /dev/vda, so the messages show that they print the path and not the
  // name.
  none.lsblk_path = "/dev/disk/by-id/virtio-x";
  EXPECT_EQ(error_of([&] { none.find_partition_of_esp(); }).full(),
            "ESP partition not found on /dev/disk/by-id/virtio-x");
  // The number lookup finds the ESP before it touches sysfs, hence the same error as above and no
  // need for a real device.
  EXPECT_EQ(error_of([&] { none.get_esp_partition_number(); }).full(),
            "ESP partition not found on /dev/disk/by-id/virtio-x");
}

// vda1 has no type and is skipped. vda2 and vda3 both match, the former in mixed case, and the
// earlier one is the answer.
TEST(PartitionOfType, FirstDirectChildWithTheTypeIgnoringAsciiCase) {
  const std::string bios(kBiosBootTypeGuid);
  const Device d = disk("vda", "gpt",
                        {partition("vda1", std::nullopt), partition("vda2", "21686148-6449-6E6F-744E-656564454649"),
                         partition("vda3", bios), disk("vda4", "gpt", {partition("vda4p1", bios)})});
  ASSERT_NE(d.find_partition_of_type(bios), nullptr);
  EXPECT_EQ(d.find_partition_of_type(bios)->name, "vda2");
  // With the match one level further down the answer is null: unlike the ESP lookup, this one
  // doesn't descend.
  const Device only_grandchild = disk("vda", "gpt", {disk("vda4", "gpt", {partition("vda4p1", bios)})});
  EXPECT_EQ(only_grandchild.find_partition_of_type(bios), nullptr);
  EXPECT_EQ(Device{}.find_partition_of_type(bios), nullptr);
}

// Surrounding blanks are dropped and one plus sign is allowed, but blanks between digits are not.
// The limit is the caller's: 4294967295 is still accepted for 32 bits and 4294967296 is too large.
// Blank text counts as an empty string, while a lone "+" counts as an invalid digit.
TEST(SysfsNumber, ParsesLikeTheAttributeIsWritten) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::uint64_t value;  // when error is empty
    const char* error;
  };
  const Case cases[] = {
      {"2048\n", UINT64_MAX, 2048, ""},
      {"  +7 \n", UINT32_MAX, 7, ""},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, ""},
      {"4294967295\n", UINT32_MAX, UINT32_MAX, ""},
      {"4294967296\n", UINT32_MAX, 0, "number too large to fit in target type"},
      {"18446744073709551616", UINT64_MAX, 0, "number too large to fit in target type"},
      {"\n", UINT64_MAX, 0, "cannot parse integer from empty string"},
      {"", UINT64_MAX, 0, "cannot parse integer from empty string"},
      {"+", UINT64_MAX, 0, "invalid digit found in string"},
      {"-1", UINT64_MAX, 0, "invalid digit found in string"},
      {"12 34", UINT64_MAX, 0, "invalid digit found in string"},
      {"0x10", UINT64_MAX, 0, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    // An empty error text marks a case that must succeed; the value column has no meaning in the
    // others.
    if (*c.error == '\0') {
      EXPECT_EQ(parse_sysfs_number(c.text, c.max), c.value) << c.text;
    } else {
      EXPECT_EQ(error_of([&] { parse_sysfs_number(c.text, c.max); }).full(), c.error) << c.text;
    }
  }
}

TEST(BlkidExport, KeyValueLinesLaterKeysWin) {
  // The input packs in the edge cases: a carriage return before the line end is dropped, a line
  // without an equals sign is skipped, and a value is split off at the first equals sign with its
  // blanks kept. The second PTTYPE replaces the first, an empty key is kept, and the last line
  // counts without a newline.
  const auto props = parse_blkid_export(
      "DEVNAME=/dev/loop0p2\nPART_ENTRY_TYPE=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\r\n"
      "no equals sign\nLABEL= spaced = value \nPTTYPE=dos\nPTTYPE=gpt\n=empty key\nLAST=x");
  const std::map<std::string, std::string> expected = {
      {"DEVNAME", "/dev/loop0p2"},
      {"PART_ENTRY_TYPE", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
      {"LABEL", " spaced = value "},
      {"PTTYPE", "gpt"},
      {"", "empty key"},
      {"LAST", "x"},
  };
  EXPECT_EQ(props, expected);
}

// The fake blkid answers from files named after the device: its output, its error text, and the
// exit status or signal it ends with. Failures must report the status together with the tool's own
// error text.
TEST(BlkidProbe, ExitStatusesAndOutputThroughTheTool) {
  fake_tools::OnPath fakes({"blkid"});
  Scratch canned;
  setenv("FAKE_BLKID_DIR", canned.path().c_str(), 1);
  const std::string d = canned.path() + "/";
  write_file(d + "sdz1.export", "PTTYPE=gpt\nPART_ENTRY_TYPE=c12a7328-f81f-11d2-ba4b-00a0c93ec93b\n");
  write_file(d + "broken.stderr", "blkid: error: /dev/broken: Input/output error\n");
  write_file(d + "broken.exit", "4");
  // The byte 0xff can't occur in UTF-8. In error text it is replaced by U+FFFD, the three bytes ef
  // bf bd expected below, so that the message can still be shown.
  write_file(d + "killed.stderr", "\xff partial\n");
  write_file(d + "killed.signal", "KILL");
  // Standard output is held to a stricter rule than error text: an invalid byte is an error.
  // "LABEL=caf" takes bytes 0 to 8, so the bad one is at index 9.
  write_file(d + "latin1.export", "LABEL=caf\xe9\n");
  write_file(d + "quiet.exit", "1");

  EXPECT_EQ(probe_with_blkid("/dev/sdz1").at("PTTYPE"), "gpt");
  // Exit status 2 gives an empty map, whereas 1 and 4 below are errors even when the tool prints
  // nothing.
  EXPECT_TRUE(probe_with_blkid("/dev/blank").empty());  // exit 2: nothing found
  struct Case {
    const char* path;
    std::string error;
  };
  const Case cases[] = {
      {"/dev/broken",
       "blkid -p failed on /dev/broken (exit status exit status: 4): "
       "blkid: error: /dev/broken: Input/output error\n"},
      {"/dev/killed", "blkid -p failed on /dev/killed (exit status signal: 9 (SIGKILL)): \xef\xbf\xbd partial\n"},
      {"/dev/quiet", "blkid -p failed on /dev/quiet (exit status exit status: 1): "},
      {"/dev/latin1", "blkid output is not UTF-8: invalid utf-8 sequence of 1 bytes from index 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { probe_with_blkid(c.path); }).full(), c.error) << c.path;

  // Announced before it runs, with standard input empty.
  events::Capture capture(Level::Debug);
  probe_with_blkid("/dev/sdz1");
  // The capture starts after the error cases, so it holds only this last call. The comparison of
  // the whole list also shows that nothing else was logged.
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"exec: \"blkid\" \"-p\" \"-o\" \"export\" \"/dev/sdz1\""});
}

TEST(BlkidProbe, MissingProgramIsAStartFailure) {
  const char* old = std::getenv("PATH");
  // Copied at once because the setenv below may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  Scratch empty;
  // The search path is now a single empty directory, so no blkid can be found even where one is
  // installed.
  setenv("PATH", empty.path().c_str(), 1);
  const Error e = error_of([] { probe_with_blkid("/dev/sda"); });
  // Restored before the check, so the path is back in place whatever its outcome.
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(e.full(), "Failed to run blkid: No such file or directory (os error 2)");
}

// The listing's own failures, through lsblk answers only a fake gives.
TEST(ListDev, FailuresCarryTheDeviceAsContext) {
  fake_tools::OnPath fakes({"lsblk"});
  Scratch canned;
  setenv("FAKE_LSBLK_DIR", canned.path().c_str(), 1);
  const std::string d = canned.path() + "/";
  write_file(d + "empty.json", "{\"blockdevices\": []}\n");
  // The text breaks off inside a key after 37 characters, and the parser reports column 38, one
  // past the end.
  write_file(d + "cut.json", "{\"blockdevices\": [{\"name\": \"cut\", \"si");
  write_file(d + "nosize.json", "{\"blockdevices\": [{\"name\": \"nosize\"}]}");
  // Answers for the inverse listing that list_parents asks for are kept in a subdirectory, apart
  // from the plain ones.
  write_file(d + "inverse/empty.json", "{\"blockdevices\": []}\n");
  struct Case {
    const char* dev;
    std::string error;
  };
  // For /dev/gone the number is a raw wait status, which holds the exit code in its second byte:
  // 8192 is 32 times 256, so lsblk exited with 32.
  const Case cases[] = {
      {"/dev/empty", "Listing device /dev/empty: no device output from lsblk for /dev/empty"},
      {"/dev/cut",
       "Listing device /dev/cut: parse error at line 1, column 38: syntax error while parsing object key - "
       "invalid string: missing closing quote; last read: '\"si'; expected string literal"},
      {"/dev/nosize", "Listing device /dev/nosize: missing field `size` at line 1 column 36"},
      {"/dev/gone",
       "Listing device /dev/gone: Subprocess failed: ExitStatus(unix_wait_status(8192))\n"
       "lsblk: /dev/gone: not a block device\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { list_dev(c.dev); }).full(), c.error) << c.dev;

  Device empty;
  empty.name = "empty";
  // list_parents reports the bare error, without the "Listing device" context that list_dev adds.
  EXPECT_EQ(error_of([&] { empty.list_parents(); }).full(), "no device output from lsblk --inverse for /dev/empty");
}

TEST(ListDev, ADeviceNameThatLooksLikeAnOptionStaysAPath) {
  fake_tools::OnPath fakes({"lsblk"});
  Scratch canned;
  const std::string log = canned.path() + "/log";
  setenv("FAKE_LSBLK_DIR", canned.path().c_str(), 1);
  setenv("FAKE_TOOL_LOG", log.c_str(), 1);
  // Nothing is canned for this name and the result is ignored; only the logged command line
  // matters.
  error_of([] { list_dev("-h"); });
  // Later tests must not log into a directory that is removed when this one ends.
  unsetenv("FAKE_TOOL_LOG");
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  // Passed as it is, "-h" would be read as an option. The "./" in front names the same relative
  // path and can't be mistaken for one.
  EXPECT_EQ(line, "lsblk -J -b -O ./-h");
}

// A line counts when it is indented and its first word starts with a slash. "mirror-0" is indented
// but not absolute, so the search goes on to /dev/vdb1 and stops before /dev/vdc1.
TEST(ZpoolListing, FirstIndentedAbsolutePathIsTheMember) {
  struct Case {
    const char* what;
    std::string output;
    std::optional<std::string> path;
  };
  // The path ends at the first blank, tab or line end, so trailing spaces and carriage returns
  // don't become part of it. A pool with no absolute member gives no path rather than an error.
  const Case cases[] = {
      {"single disk",
       "rpool\t99.5G\t1.2G\t98.3G\t-\t-\t0%\t1%\t1.00x\tONLINE\t-\n"
       "\t/dev/disk/by-id/wwn-0x5000-part3\t99.5G\t1.2G\t98.3G\t-\t-\t0%\t1.2%\t-\tONLINE\n",
       "/dev/disk/by-id/wwn-0x5000-part3"},
      {"mirror group passed over",
       "tank\t10G\t1G\t9G\t-\t-\t0%\t10%\t1.00x\tONLINE\t-\n"
       "\tmirror-0\t10G\t1G\t9G\t-\t-\t0%\t10%\t-\tONLINE\n"
       "\t  /dev/vdb1\t-\t-\t-\t-\t-\t-\t-\t-\tONLINE\n"
       "\t  /dev/vdc1\t-\t-\t-\t-\t-\t-\t-\t-\tONLINE\n",
       "/dev/vdb1"},
      {"blank-indented, carriage returns", "tank\t1\r\n   /dev/sda3   \r\n", "/dev/sda3"},
      {"no tab after the path", "tank\n\t/dev/sdb", "/dev/sdb"},
      {"unindented path lines do not count", "/dev/sda\n\tmirror-0\n", std::nullopt},
      {"relative member", "tank\n\tsda3\t1G\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(zpool_member_path(c.output), c.path) << c.what;
}

}  // namespace
}  // namespace malven::blockdev
