// The initial RAM disk against the fake firmware: the "initrd=" files
// (search and name rules, reads that fail, come short or deliver
// nothing, sizes that wrap, growth and limits), the load-file-2 route that
// wins over them, the volume a device-path text names, and after every
// case the ledger: nothing held but the data and its table, every file and
// volume closed.
#include "initial_ramdisk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "stub_firmware.h"
#include "stub_memory.h"
#include "stub_options.h"
#include "stub_state.h"
#include "stub_test_harness.h"

namespace {

constexpr uint64_t MiB = 0x100000;

// The bytes are fixed by size and seed, so a test can rebuild what a file should have delivered.
// The term i * 7 alone repeats every 256 bytes; i >> 9 adds one more per 512 bytes, so bytes one
// page (4096) apart differ by 8 and a page copied to its neighbour's place shows up. The sum
// repeats after 128 KiB.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return bytes;
}

fake_file_system::file file_of(size_t size, uint8_t seed) {
  fake_file_system::file f;
  f.bytes = pattern(size, seed);
  return f;
}

// The vendor-media node a boot loader serves the initial RAM disk on.
std::vector<uint8_t> initrd_media_nodes() {
  // The length field is little-endian and counts the header too: 4 bytes of header and 16 of GUID
  // make 20, 0.
  std::vector<uint8_t> nodes = {device_path_media, device_path_media_vendor, 20, 0};
  const auto* guid = reinterpret_cast<const uint8_t*>(&initrd_media_guid);
  nodes.insert(nodes.end(), guid, guid + 16);
  return nodes;
}

// A hardware vendor node standing for a second disk's path.
const std::vector<uint8_t> second_volume_nodes = {1,    4,    20,   0,    0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                                                  0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00};

struct ramdisk_machine {
  // The stub keeps its state in globals, so the reset comes before the fake's system table is put
  // in place. Tests that change stub_options or stub_log_level do so after building the machine,
  // where the reset can no longer undo them.
  ramdisk_machine() {
    reset_stub_state();
    stub_firmware.system_table = firmware.system_table();
    const uint64_t a = firmware.add_backed_memory(16 * MiB), b = firmware.add_backed_memory(16 * MiB);
    // The two regions may come back in either order; sorting them lets a test put an address limit
    // between them or below both.
    low = std::min(a, b);
    high = std::max(a, b);
    firmware.install_protocol(&volume_handle, efi_simple_file_system_protocol_guid, &fs.protocol);
    // This ties the volume to the running image: plain "initrd=" names are opened on the volume of
    // the image's device handle.
    firmware.loaded_image().device_handle = &volume_handle;
  }

  void options(const std::u16string& text) {
    // The member keeps the UTF-16 bytes alive after this call, since the firmware is handed a
    // pointer and a size.
    load_options = std::make_unique<guarded_bytes>(utf16_bytes(text, false));
    firmware.set_load_options(load_options->data(), load_options->size());
  }

  // A boot loader that serves the initial RAM disk's media path with `served`.
  void serve_by_load_file2(fake_load_file2& served) {
    // The protocol and the device path must sit on the same handle, because the path is what leads
    // to the protocol. The caller keeps `served` alive until the fetch is over.
    firmware.install_protocol(&loader_handle, efi_load_file2_protocol_guid, &served.protocol);
    firmware.set_device_path(&loader_handle, initrd_media_nodes());
  }

  // With pe_road false the image is null, so there are neither load options nor an image volume to
  // read files from; the load-file-2 route still works. The default preferred limit is the last
  // byte below 2 GiB, and the hard limit is no limit at all. The result lands in the member
  // `table`, which loaded() and expect_ledger_clean() then read.
  efi_status fetch(uint64_t preferred = 0x7fffffff, bool pe_road = true) {
    return fetch_initial_ramdisk(pe_road ? &firmware.loaded_image() : nullptr, preferred, no_address_limit, &table);
  }

  // The bytes the table describes.
  std::vector<uint8_t> loaded() const {
    // Without a table the result is empty, so a case that expects no data can compare it like the
    // others. The base can be read through a plain pointer because the fake's memory regions are
    // backed by real memory.
    if (!table) return {};
    const auto* p = reinterpret_cast<const uint8_t*>(table->base);
    return std::vector<uint8_t>(p, p + table->size);
  }

  // Nothing held but the data's pages and the table; everything closed.
  void expect_ledger_clean() {
    EXPECT_EQ(fs.open_handles, 0);
    // The streamed front() is evaluated when the expectation fails, and then the list has an
    // entry; on success it is not reached, so an empty list does no harm.
    EXPECT_TRUE(firmware.ledger_errors.empty()) << firmware.ledger_errors.front();
    std::vector<std::string> expected;
    if (table) {
      char line[64];
      // Pages are counted from the data size rounded up: 5000 bytes give (5000 + 4095) / 4096 = 2.
      // Type 2 is loader data. The text must match the fake's own wording exactly, since whole
      // strings are compared below.
      std::snprintf(line, sizeof line, "pages %#llx x%llu type 2", static_cast<unsigned long long>(table->base),
                    static_cast<unsigned long long>((table->size + 4095) / 4096));
      expected.push_back(line);
      expected.push_back("pool 16 bytes type 2");
      EXPECT_EQ(firmware.table(initrd_media_guid), table);
    } else {
      // A failed or empty fetch must not leave the configuration table entry behind either, and
      // `expected` stays empty, so one leftover page or pool block fails the comparison.
      EXPECT_EQ(firmware.table(initrd_media_guid), nullptr);
    }
    EXPECT_EQ(firmware.live_allocations(), expected);
  }

  FakeFirmware firmware;
  fake_file_system fs;
  // The addresses of these bytes serve as firmware handles; their values are not used.
  char volume_handle = 0, loader_handle = 0;
  uint64_t low = 0, high = 0;
  std::unique_ptr<guarded_bytes> load_options;
  // Stays null unless the fetch hands out a table, which decides what the ledger is expected to
  // hold.
  initrd_table* table = nullptr;
};

// An EFI error code has the top bit set: not-found is 14, hence 0x800000000000000e. The console
// text ends lines with a carriage return and a line feed.
const std::string load_failed_not_found = "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\r\n";

// Each row gives the load options, the files on the image's volume and the outcome. The status,
// the joined bytes, the exact console text and the ledger are compared, so a row that fails also
// proves that what was loaded before the failure was given back.
TEST(InitialRamdiskFiles, EdgeCasesOfTheInitrdOptions) {
  struct Case {
    const char* name;
    std::u16string options;
    std::vector<std::pair<std::u16string, fake_file_system::file>> files;
    efi_status status;
    std::vector<std::u16string> loaded;  // files whose bytes the table holds, in order
    std::string console;
  };
  const std::u16string long_name(300, u'n');
  // These files differ from a plain one in how their reads or their file information behave. The
  // field changed below is the single thing that sends each one down its own path.
  fake_file_system::file nothing = file_of(5000, 9), short_reads = file_of(3 * MiB + 3, 9), over = file_of(5000, 9),
                         failing = file_of(5000, 9), no_info = file_of(10, 9), huge = file_of(10, 9);
  nothing.read_limit = 0;
  // At most 4097 bytes come per read, so 3 MiB + 3 bytes need at least 768 reads, and after the
  // first one the target offset is no longer page-aligned. A loader that took a short read for the
  // end would lose the rest.
  short_reads.read_limit = 4096 + 1;
  over.over_report = true;
  failing.read_status = efi_device_error;
  no_info.info_status = efi_device_error;
  // The size is 2^64 - 101. Together with the 10 bytes of a.img the sum is 2^64 - 91, which still
  // fits, but adding 4095 to round up to pages wraps to 4004 and would give 0 pages. The fetch has
  // to answer out of resources instead.
  huge.reported_size = ~uint64_t{0} - 100;
  // File names are written as they must be opened: leading separators gone and '/' changed to '\',
  // so "/\//x/y.img" has to arrive as "x\y.img". In the row with a NUL the character is appended
  // separately, because a string built from a literal would end there. That row also shows that
  // the search goes on behind a NUL.
  const Case cases[] = {
      {"two files from the image's volume, b after a",
       u"root=/dev/vda initrd=\\boot\\a.img initrd=/boot/b.img quiet",
       {{u"boot\\a.img", file_of(1001, 1)}, {u"boot\\b.img", file_of(3 * MiB + 5, 2)}},
       efi_success,
       {u"boot\\a.img", u"boot\\b.img"},
       ""},
      {"every leading separator skipped, '/' turned into '\\'",
       u"initrd=/\\//x/y.img",
       {{u"x\\y.img", file_of(77, 3)}},
       efi_success,
       {u"x\\y.img"},
       ""},
      {"inside another word the option still counts",
       u"xinitrd=a.img",
       {{u"a.img", file_of(10, 4)}},
       efi_success,
       {u"a.img"},
       ""},
      {"a name ends at a NUL, a line feed or a blank; a tab stays",
       std::u16string(u"initrd=a\tb.img\ninitrd=c.img") + char16_t(0) + u"initrd=d.img initrd=e.img",
       {{u"a\tb.img", file_of(10, 5)},
        {u"c.img", file_of(20, 6)},
        {u"d.img", file_of(30, 7)},
        {u"e.img", file_of(40, 8)}},
       efi_success,
       {u"a\tb.img", u"c.img", u"d.img", u"e.img"},
       ""},
      {"a name of 300 units: the first 255 are the name",
       u"initrd=" + long_name,
       {{std::u16string(255, u'n'), file_of(10, 9)}},
       efi_success,
       {std::u16string(255, u'n')},
       ""},
      {"short reads add up", u"initrd=s.img", {{u"s.img", short_reads}}, efi_success, {u"s.img"}, ""},
      {"the option at the very end is no occurrence", u"root=x initrd=", {}, efi_success, {}, ""},
      {"no option at all", u"quiet", {}, efi_success, {}, ""},
      {"an empty file is no initial RAM disk", u"initrd=e.img", {{u"e.img", file_of(0, 1)}}, efi_success, {}, ""},
      {"a file that is not there",
       u"initrd=\\missing.img",
       {},
       efi_not_found,
       {},
       "EFI stub: ERROR: Failed to open file: missing.img\r\n" + load_failed_not_found},
      {"the second file missing gives the first one's pages back",
       u"initrd=a.img initrd=b.img",
       {{u"a.img", file_of(9000, 1)}},
       efi_not_found,
       {},
       "EFI stub: ERROR: Failed to open file: b.img\r\n" + load_failed_not_found},
      {"a read that fails",
       u"initrd=f.img",
       {{u"f.img", failing}},
       efi_device_error,
       {},
       "EFI stub: ERROR: Failed to read file\r\nEFI stub: ERROR: Failed to load initrd: 0x8000000000000007\r\n"},
      {"reads that deliver nothing before the end",
       u"initrd=z.img",
       {{u"z.img", nothing}},
       efi_load_error,
       {},
       "EFI stub: ERROR: Failed to read file\r\nEFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n"},
      {"a read that claims more than was asked",
       u"initrd=o.img",
       {{u"o.img", over}},
       efi_load_error,
       {},
       "EFI stub: ERROR: Failed to read file\r\nEFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n"},
      {"file information that cannot be had",
       u"initrd=i.img",
       {{u"i.img", no_info}},
       efi_device_error,
       {},
       "EFI stub: ERROR: Failed to get file info\r\nEFI stub: ERROR: Failed to load initrd: 0x8000000000000007\r\n"},
      {"a size that wraps the total",
       u"initrd=a.img initrd=h.img",
       {{u"a.img", file_of(10, 1)}, {u"h.img", huge}},
       efi_out_of_resources,
       {},
       "EFI stub: ERROR: Failed to allocate memory for files\r\n"
       "EFI stub: ERROR: Failed to load initrd: 0x8000000000000009\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine per row starts with empty volumes, console and ledger, so no row depends on
    // the one before.
    ramdisk_machine m;
    m.options(c.options);
    // The names are the keys of the fake volume, so a name cut or converted wrongly is not found
    // and the row fails.
    for (const auto& [name, f] : c.files) m.fs.files[name] = f;
    EXPECT_EQ(m.fetch(), c.status);
    std::vector<uint8_t> expected;
    for (const std::u16string& name : c.loaded) {
      const std::vector<uint8_t>& bytes = m.fs.files[name].bytes;
      // The files follow each other without padding: in the first row b.img starts at byte 1001,
      // directly behind a.img.
      expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    // A table exists exactly when there are bytes to describe. An empty file succeeds without one,
    // and so does a command line without the option.
    EXPECT_EQ(m.table != nullptr, !c.loaded.empty() && !expected.empty());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of bytes; the two
    // sizes are shown instead.
    EXPECT_TRUE(m.loaded() == expected) << m.loaded().size() << " bytes loaded, " << expected.size() << " expected";
    EXPECT_EQ(m.firmware.console_text(), c.console);
    m.expect_ledger_clean();
  }
}

// Data that still fits into the pages already held must not cause a new allocation: 1000 + 1000 =
// 2000 bytes stay within one page, and 3000 more make 5000, which needs two.
TEST(InitialRamdiskFiles, TheAreaGrowsOnlyWhenItsPagesAreFull) {
  ramdisk_machine m;
  m.options(u"initrd=a initrd=b initrd=c");
  m.fs.files[u"a"] = file_of(1000, 1);
  m.fs.files[u"b"] = file_of(1000, 2);
  m.fs.files[u"c"] = file_of(3000, 3);
  // No preferred limit below the hard one: one allocation each time.
  ASSERT_EQ(m.fetch(no_address_limit), efi_success);
  // a takes a page, b fits into it, c moves both into two new pages.
  EXPECT_EQ(m.firmware.calls["AllocatePages"], 2u);
  // The page given back is the first one, after a and b were copied out of it; the comparison of
  // all the bytes further down proves the copy.
  EXPECT_EQ(m.firmware.calls["FreePages"], 1u);
  ASSERT_NE(m.table, nullptr);
  // The size is the exact sum of the files, not the 8192 bytes of the two pages.
  EXPECT_EQ(m.table->size, 5000u);
  std::vector<uint8_t> expected = m.fs.files[u"a"].bytes;
  for (const char16_t* n : {u"b", u"c"})
    expected.insert(expected.end(), m.fs.files[n].bytes.begin(), m.fs.files[n].bytes.end());
  EXPECT_TRUE(m.loaded() == expected);
  m.expect_ledger_clean();
}

// The two 16 MiB regions stand on either side of the preferred limit in the first block and both
// above it in the second. The preferred limit is a wish: when nothing can be had below it, the
// fetch tries again under the hard limit rather than fail.
TEST(InitialRamdiskFiles, BelowThePreferredLimitWhenThereIsRoomElseBelowTheHardOne) {
  {
    ramdisk_machine m;
    m.options(u"initrd=a");
    m.fs.files[u"a"] = file_of(5000, 1);
    ASSERT_EQ(m.fetch(m.high - 1), efi_success);
    // 5000 bytes take two pages, so the end of the allocation is base + 8192, and that end has to
    // stay under the upper region.
    EXPECT_LT(m.table->base + 8192, m.high);
    EXPECT_GE(m.table->base, m.low);
    m.expect_ledger_clean();
  }
  {
    ramdisk_machine m;
    m.options(u"initrd=a");
    m.fs.files[u"a"] = file_of(5000, 1);
    // Nothing below the preferred limit: the data goes higher.
    ASSERT_EQ(m.fetch(m.low - 1), efi_success);
    // Either region will do here; it matters only that the data was placed although no memory lies
    // below the limit.
    EXPECT_GE(m.table->base, m.low);
    m.expect_ledger_clean();
  }
}

// A file of 2 MiB + 100 bytes is asked for as 1 MiB, 1 MiB and 100 bytes, or in a single request
// with nochunk. The data must be the same both ways.
TEST(InitialRamdiskFiles, ReadsInPiecesOfOneMebibyteUnlessNochunk) {
  for (bool nochunk : {false, true}) {
    SCOPED_TRACE(nochunk ? "nochunk" : "pieces");
    ramdisk_machine m;
    // Set after the machine is built, whose constructor resets the stub's state.
    stub_options.nochunk = nochunk;
    m.options(u"initrd=big");
    m.fs.files[u"big"] = file_of(2 * MiB + 100, 1);
    ASSERT_EQ(m.fetch(), efi_success);
    const std::vector<uint64_t> pieces =
        nochunk ? std::vector<uint64_t>{2 * MiB + 100} : std::vector<uint64_t>{MiB, MiB, 100};
    // The list holds the sizes asked for, in order. Comparing all of it also rules out an extra
    // read after the last byte.
    EXPECT_EQ(m.fs.reads, pieces);
    EXPECT_TRUE(m.loaded() == m.fs.files[u"big"].bytes);
    m.expect_ledger_clean();
  }
}

// Both blocks have a readable file and an option naming it, so a fetch that missed the condition
// would open the file. Success without a table is the expected answer, not an error.
TEST(InitialRamdiskFiles, NothingOnTheHandOverRoadAndNothingWithNoinitrd) {
  {
    ramdisk_machine m;
    m.options(u"initrd=a");
    m.fs.files[u"a"] = file_of(10, 1);
    EXPECT_EQ(m.fetch(0x7fffffff, false), efi_success);
    EXPECT_TRUE(m.fs.opened.empty());
    EXPECT_EQ(m.table, nullptr);
    m.expect_ledger_clean();
  }
  {
    ramdisk_machine m;
    // The test sets the flag itself; the option text still names a file, which makes a fetch that
    // ignores the flag visible.
    stub_options.noinitrd = true;
    m.options(u"noinitrd initrd=a");
    m.fs.files[u"a"] = file_of(10, 1);
    EXPECT_EQ(m.fetch(), efi_success);
    EXPECT_TRUE(m.fs.opened.empty());
    // With noinitrd not even the load-file-2 route is looked up, so a boot loader's offer would be
    // left alone as well.
    EXPECT_EQ(m.firmware.calls["LocateDevicePath"], 0u);
    EXPECT_EQ(m.firmware.console_text(), "");
    m.expect_ledger_clean();
  }
}

// A missing file system protocol and a volume that does not open end differently: the first lets
// the boot go on, the second hands its status to the caller and adds the final "Failed to load
// initrd" message.
TEST(InitialRamdiskFiles, WithoutTheImageVolume) {
  {
    ramdisk_machine m;
    m.options(u"initrd=a");
    m.firmware.remove_protocol(&m.volume_handle, efi_simple_file_system_protocol_guid);
    // The firmware's "unsupported" reads as no source of files: the boot
    // goes on without an initial RAM disk, after the message.
    EXPECT_EQ(m.fetch(), efi_success);
    EXPECT_EQ(m.table, nullptr);
    EXPECT_EQ(m.firmware.console_text(), "EFI stub: ERROR: Failed to handle fs_proto\r\n");
    m.expect_ledger_clean();
  }
  {
    ramdisk_machine m;
    m.options(u"initrd=a");
    m.fs.open_volume_status = efi_device_error;
    EXPECT_EQ(m.fetch(), efi_device_error);
    EXPECT_EQ(m.firmware.console_text(),
              "EFI stub: ERROR: Failed to open volume\r\n"
              "EFI stub: ERROR: Failed to load initrd: 0x8000000000000007\r\n");
    m.expect_ledger_clean();
  }
}

// The firmware's text-to-path protocol turns the name into nodes. Leading nodes that match a
// handle's device path choose that volume, and the node left over must be a file path node, whose
// text is the name to open.
TEST(InitialRamdiskFiles, ADevicePathTextNamesAnotherVolume) {
  struct Case {
    const char* name;
    std::u16string options;
    std::vector<uint8_t> nodes;  // what the text converts to; empty: the default file node
    efi_status status;
    std::u16string opened_on_second;  // the name opened on the second volume
    std::string console;
  };
  std::vector<uint8_t> file_node = second_volume_nodes;
  const std::vector<uint8_t> c_node = file_path_node(u"\\c.img");
  file_node.insert(file_node.end(), c_node.begin(), c_node.end());
  std::vector<uint8_t> other_node = second_volume_nodes;
  // Type 4, subtype 1 is a media node, but a hard drive and not a file path; its length of 8
  // covers the header and four bytes.
  other_node.insert(other_node.end(), {4, 1, 8, 0, 0, 0, 0, 0});
  std::vector<uint8_t> short_node = second_volume_nodes;
  // The length of 5 leaves one byte behind the header, half a UTF-16 unit, so there is no name to
  // take.
  short_node.insert(short_node.end(), {4, 4, 5, 0, 'x'});
  // 512 bytes of text without a NUL: the name keeps 255 units.
  std::vector<uint8_t> long_node = second_volume_nodes;
  // The length bytes 4, 2 are 0x0204 = 516 little-endian: 4 of header and 512 of text, which is
  // 256 units and one more than a name keeps.
  long_node.insert(long_node.end(), {4, 4, 4, 2});
  for (int i = 0; i < 256; ++i) long_node.insert(long_node.end(), {'L', 0});
  const Case cases[] = {
      {"the file on the second volume", u"initrd=VOL2/c.img", file_node, efi_success, u"\\c.img", ""},
      {"a plain name stays on the image's volume", u"initrd=a.img", {}, efi_success, u"", ""},
      {"a node that is not a file path", u"initrd=VOL2/x", other_node, efi_load_error, u"",
       "EFI stub: WARNING: Unexpected device path node type: (4, 1)\r\n"
       "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n"},
      {"a file node too short for one unit", u"initrd=VOL2/x", short_node, efi_load_error, u"",
       "EFI stub: WARNING: Unexpected device path node type: (4, 4)\r\n"
       "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n"},
      {"a node of 512 bytes of text", u"initrd=VOL2/x", long_node, efi_success, std::u16string(255, u'L'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ramdisk_machine m;
    fake_file_system second;
    char second_handle = 0, text_handle = 0;
    // The key has its leading backslash: a name from a file node is opened as the node gives it,
    // unlike a plain "initrd=" name, which loses its leading separators.
    second.files[u"\\c.img"] = file_of(123, 4);
    second.files[std::u16string(255, u'L')] = file_of(45, 5);
    m.fs.files[u"a.img"] = file_of(67, 6);
    m.firmware.install_protocol(&second_handle, efi_simple_file_system_protocol_guid, &second.protocol);
    // The volume is found through this path, so it must equal the nodes that the converted paths
    // begin with.
    m.firmware.set_device_path(&second_handle, second_volume_nodes);
    fake_device_path_from_text from_text;
    // Without a converter the fake falls back to a bare file node, which matches no second volume,
    // so the file comes from the image's own.
    if (!c.nodes.empty()) from_text.convert = [&](const std::u16string&) { return c.nodes; };
    m.firmware.install_protocol(&text_handle, efi_device_path_from_text_protocol_guid, &from_text.protocol);
    m.options(c.options);
    EXPECT_EQ(m.fetch(), c.status);
    EXPECT_EQ(m.firmware.console_text(), c.console);
    EXPECT_EQ(second.opened, c.opened_on_second.empty() ? std::vector<std::u16string>{}
                                                        : std::vector<std::u16string>{c.opened_on_second});
    // expect_ledger_clean() counts the open handles of the image's volume, so the second volume's
    // are checked here.
    EXPECT_EQ(second.open_handles, 0);
    // The text is converted once per name, also for the plain name that ends up on the image's
    // volume.
    EXPECT_EQ(from_text.texts.size(), 1u);
    if (c.status == efi_success) {
      const std::vector<uint8_t>& bytes =
          c.opened_on_second.empty() ? m.fs.files[u"a.img"].bytes : second.files[c.opened_on_second].bytes;
      EXPECT_TRUE(m.loaded() == bytes);
    }
    m.expect_ledger_clean();
  }
}

// The option names a missing file on purpose: if the fetch went on to the files, it would fail and
// print, so success with the served bytes proves the order of the two routes.
TEST(InitialRamdiskLoadFile2, ABootLoaderServingTheMediaPathWins) {
  ramdisk_machine m;
  // Raised so that informational messages reach the console; at the level the other tests run
  // with, a successful fetch prints nothing.
  stub_log_level = 10;
  fake_load_file2 served;
  served.bytes = pattern(70000, 3);
  m.serve_by_load_file2(served);
  m.options(u"initrd=\\missing.img");
  ASSERT_EQ(m.fetch(), efi_success);
  EXPECT_TRUE(m.fs.opened.empty()) << "the initrd= files are not read";
  EXPECT_TRUE(m.loaded() == served.bytes);
  EXPECT_EQ(m.firmware.console_text(), "EFI stub: Loaded initrd from TEVRA_EFI_INITRD_MEDIA_GUID device path\r\n");
  m.expect_ledger_clean();
}

// Once a boot loader offers the media path, a failure there is final and there is no falling back
// to files. The caller sees a load error whatever the protocol returned, even for the device error
// in the second row.
TEST(InitialRamdiskLoadFile2, ItsFailuresEndTheStepWithALoadError) {
  struct Case {
    const char* name;
    efi_status size_status, load_status;
  };
  // The first call passes no buffer and should be answered with buffer-too-small and the size.
  // Plain success is no usable answer to it, so the first row fails before anything is loaded.
  const Case cases[] = {
      {"the size query does not ask for a buffer", efi_success, efi_success},
      {"the load fails", efi_buffer_too_small, efi_device_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ramdisk_machine m;
    fake_load_file2 served;
    served.bytes = pattern(5000, 3);
    served.size_status = c.size_status;
    served.load_status = c.load_status;
    m.serve_by_load_file2(served);
    m.options(u"initrd=a.img");
    m.fs.files[u"a.img"] = file_of(10, 1);
    // The null image shows that this route needs neither the load options nor the image's volume.
    EXPECT_EQ(m.fetch(0x7fffffff, false), efi_load_error);
    EXPECT_EQ(m.firmware.console_text(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n");
    EXPECT_TRUE(m.fs.opened.empty());
    m.expect_ledger_clean();
  }
}

// When the table cannot be installed, the pages go back with the size they
// were allocated for, whatever the second load said it delivered.
TEST(InitialRamdiskLoadFile2, AFailedInstallGivesBackEveryPageAllocated) {
  const struct {
    const char* name;
    // What the second call reports as loaded. 70000 bytes need 18 pages; freeing by the reported
    // size would give back 1 page for 1000 bytes and none for 0, and the ledger would show the
    // rest.
    uint64_t delivered;
  } cases[] = {
      {"everything delivered", 70000},
      {"less than a page delivered", 1000},
      {"nothing delivered", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ramdisk_machine m;
    fake_load_file2 served;
    served.bytes = pattern(70000, 3);
    served.delivered = c.delivered;
    m.serve_by_load_file2(served);
    m.firmware.fail_call("InstallConfigurationTable", 1, efi_out_of_resources);
    EXPECT_EQ(m.fetch(), efi_out_of_resources);
    // One call asks for the size and one loads the data; both are over before the install fails.
    EXPECT_EQ(served.calls, 2u);
    EXPECT_EQ(m.firmware.console_text(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000009\r\n");
    m.expect_ledger_clean();
  }
}

TEST(InitialRamdiskMeasurement, TheWholeDataIsMeasuredOnceAndAFailedInstallGivesAllBack) {
  {
    ramdisk_machine m;
    stub_log_level = 10;
    fake_tcg2 tpm;
    char tpm_handle = 0;
    m.firmware.install_protocol(&tpm_handle, efi_tcg2_protocol_guid, &tpm.protocol);
    m.options(u"initrd=a initrd=b");
    m.fs.files[u"a"] = file_of(3000, 1);
    m.fs.files[u"b"] = file_of(5000, 2);
    ASSERT_EQ(m.fetch(), efi_success);
    // Two files give one event over the joined 8000 bytes, not one event per file.
    ASSERT_EQ(tpm.m.events.size(), 1u);
    EXPECT_TRUE(tpm.m.events[0].data == m.loaded());
    EXPECT_EQ(m.firmware.console_text(),
              "EFI stub: Loaded initrd from command line option\r\nEFI stub: Measured initrd data into PCR 9\r\n");
    m.expect_ledger_clean();
  }
  {
    ramdisk_machine m;
    m.options(u"initrd=a");
    m.fs.files[u"a"] = file_of(3000, 1);
    // The pages and the table's pool block exist by the time the install fails, so both have to be
    // freed; the null table makes the ledger check expect nothing.
    m.firmware.fail_call("InstallConfigurationTable", 1, efi_out_of_resources);
    EXPECT_EQ(m.fetch(), efi_out_of_resources);
    EXPECT_EQ(m.firmware.console_text(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000009\r\n");
    m.expect_ledger_clean();
  }
}

}  // namespace
