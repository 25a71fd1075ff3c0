// The 16-bit set-up's logic on the fake BIOS machine: memory map, A20,
// the steps before the switch, and the processor check.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "a20_gate16.h"
#include "cpu_check16.h"
#include "disk_data16.h"
#include "fake_bios.h"
#include "fake_hardware.h"
#include "memory_map16.h"
#include "protected_mode16.h"
#include "setup_main16.h"
#include "setup_state16.h"
#include "video16.h"

namespace {

class Setup16 : public testing::Test {
 protected:
  void SetUp() override {
    fake_hardware_reset();
    reset_setup_state();
    fake_bios_reset();
  }
};

std::vector<e820_entry> entries(unsigned n) {
  std::vector<e820_entry> v;
  for (unsigned i = 0; i < n; ++i) v.push_back({uint64_t{i} << 20, 0x1000, 1 + i % 2});
  return v;
}

TEST_F(Setup16, E820Table) {
  struct row {
    const char* what;
    unsigned available;
    int bad_signature_call, carry_call;
    unsigned expected;
  };
  const row rows[] = {
      {"every entry", 7, -1, -1, 7},
      {"a wrong signature on the third call discards everything", 7, 2, -1, 0},
      {"carry on the second call keeps the first", 7, -1, 1, 1},
      {"at most 128 entries", 130, -1, -1, 128},
  };
  for (const row& r : rows) {
    SetUp();
    fake_bios().e820 = entries(r.available);
    fake_bios().e820_bad_signature_call = r.bad_signature_call;
    fake_bios().e820_carry_call = r.carry_call;
    detect_memory();
    ASSERT_EQ(setup_record.e820_entries, r.expected) << r.what;
    for (unsigned i = 0; i < r.expected; ++i) {
      // Copies: the entries are packed, and EXPECT_EQ binds references.
      EXPECT_EQ(uint64_t{setup_record.e820_table[i].addr}, uint64_t{fake_bios().e820[i].addr}) << r.what;
      EXPECT_EQ(uint32_t{setup_record.e820_table[i].type}, uint32_t{fake_bios().e820[i].type}) << r.what;
    }
  }
}

TEST_F(Setup16, E801AndExtendedMemory) {
  struct row {
    const char* what;
    bool supported;
    uint16_t ax, bx, cx, dx;
    uint32_t alt_mem_k;
  };
  const row rows[] = {
      {"exactly 15 MiB below 16 MiB adds the 64 KiB blocks above", true, 0x3c00, 0x100, 0, 0, 0x3c00 + 0x4000},
      {"less than 15 MiB is taken as it is", true, 0x2000, 0x100, 0, 0, 0x2000},
      {"more than 15 MiB is not believed", true, 0x3c01, 0x100, 0, 0, 0},
      {"CX and DX win when either is set", true, 0x1000, 0, 0x3c00, 0x10, 0x3c00 + 0x400},
      {"carry: nothing", false, 0x3c00, 0x100, 0, 0, 0},
  };
  for (const row& r : rows) {
    SetUp();
    fake_bios_machine& m = fake_bios();
    m.e801_supported = r.supported;
    m.e801_ax = r.ax;
    m.e801_bx = r.bx;
    m.e801_cx = r.cx;
    m.e801_dx = r.dx;
    m.extended_memory_k = 0xfc00;
    detect_memory();
    EXPECT_EQ(setup_record.alt_mem_k, r.alt_mem_k) << r.what;
    EXPECT_EQ(setup_record.screen_info.ext_mem_k, 0xfc00) << r.what;
  }
}

unsigned delay_writes() {
  unsigned n = 0;
  for (const fake_port_access& a : fake_port_log()) n += a.kind == 'b' && a.port == 0x80;
  return n;
}

TEST_F(Setup16, A20Gate) {
  struct row {
    const char* what;
    bool open, bios, controller, controller_opens, port92;
    bool opened;
  };
  const row rows[] = {
      {"already open", true, false, true, false, false, true},
      {"opened by the BIOS", false, true, true, false, false, true},
      {"opened by the keyboard controller", false, false, true, true, false, true},
      {"opened by port 0x92", false, false, true, false, true, true},
      {"no controller, port 0x92", false, false, false, false, true, true},
      {"never", false, false, true, false, false, false},
  };
  const a20_timing quick = {32, 64, 3};
  for (const row& r : rows) {
    SetUp();
    fake_bios_machine& m = fake_bios();
    m.a20_open = r.open;
    m.bios_opens_a20 = r.bios;
    m.keyboard_controller = r.controller;
    m.controller_opens_a20 = r.controller_opens;
    m.port92_opens_a20 = r.port92;
    *fake_real_memory(0x200) = 0x5a;
    EXPECT_EQ(enable_a20(quick), r.opened) << r.what;
    EXPECT_EQ(m.a20_open, r.opened) << r.what;
    EXPECT_EQ(*fake_real_memory(0x200), 0x5a) << r.what << ": the word at 0x200 is restored";
    if (r.open) {
      EXPECT_EQ(delay_writes(), 1u) << "one short test is enough";
      EXPECT_TRUE(fake_bios_calls(0x15, 0x2401).empty());
    }
  }
}

// The order of the port writes before the switch: NMI off, then (after
// A20) the coprocessor reset and the interrupt masks, each with a delay.
TEST_F(Setup16, PortWritesBeforeTheSwitch) {
  fake_bios().a20_open = true;
  prepare_protected_mode();
  std::vector<std::pair<uint16_t, uint16_t>> writes;
  bool delayed_after_each = true;
  const auto& log = fake_port_log();
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].kind != 'b' || log[i].port == 0x80) continue;
    writes.emplace_back(log[i].port, log[i].value);
    delayed_after_each &= i + 1 < log.size() && log[i + 1].port == 0x80;
  }
  const std::vector<std::pair<uint16_t, uint16_t>> expected = {
      {0x70, 0x80}, {0xf0, 0}, {0xf1, 0}, {0xa1, 0xff}, {0x21, 0xfb}};
  EXPECT_EQ(writes, expected);
  EXPECT_TRUE(delayed_after_each);
  EXPECT_TRUE(fake_bios().interrupts_off);
}

TEST_F(Setup16, A20ThatNeverOpensHalts) {
  fake_bios().keyboard_controller = false;
  EXPECT_EXIT(prepare_protected_mode({32, 64, 2}), testing::ExitedWithCode(fake_halt_exit_status),
              "A20 gate not responding, unable to boot...\n");
}

TEST_F(Setup16, LoaderSwitchHookReplacesTheNmiMask) {
  fake_bios().a20_open = true;
  setup_header.realmode_swtch = 0x12345678;
  prepare_protected_mode();
  EXPECT_EQ(fake_bios().far_calls, std::vector<uint32_t>{0x12345678});
  EXPECT_FALSE(fake_bios().interrupts_off);
  for (const fake_port_access& a : fake_port_log()) EXPECT_NE(a.port, 0x70);
}

struct vendor_registers {
  uint32_t ebx, edx, ecx;
};
constexpr vendor_registers intel = {0x756e6547, 0x49656e69, 0x6c65746e};
constexpr vendor_registers amd = {0x68747541, 0x69746e65, 0x444d4163};
constexpr uint32_t all_required = 0x0700a169;

void processor(vendor_registers vendor, uint32_t family_model, uint32_t edx, bool long_mode) {
  fake_cpuid_set(0, 0, {1, vendor.ebx, vendor.ecx, vendor.edx});
  fake_cpuid_set(1, 0, {family_model, 0, 0, edx});
  fake_cpuid_set(0x80000000, 0, {0x80000001, 0, 0, 0});
  fake_cpuid_set(0x80000001, 0, {0, 0, 0, long_mode ? 1u << 29 : 0});
}

TEST_F(Setup16, ProcessorCheck) {
  struct row {
    const char* what;
    vendor_registers vendor;
    uint32_t family_model, edx;
    bool long_mode;
    bool fits;
    const char* printed;
    bool cpuid = true, alignment_check = true;
  };
  const row rows[] = {
      {"an i686 without long mode", intel, 0x630, all_required, false, false,
       "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
      {"a Pentium 4 (family 15) without long mode counts as a 686", intel, 0xf20, all_required, false, false,
       "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
      {"a 486 without CPUID", intel, 0, 0, false, false,
       "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n", false, true},
      {"a 386: no alignment-check flag", intel, 0, 0, false, false,
       "This kernel requires an x86-64 CPU, but only detected an i386 CPU.\r\n", false, false},
      {"a 64-bit processor without cmov", amd, 0xf50, all_required & ~(1u << 15), true, false,
       "This kernel requires the following features not present on the CPU:\r\ncmov \r\n"},
      {"a Pentium M that hides PAE", intel, 0x6d0, all_required & ~(1u << 6), true, false,
       "WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\r\n"
       "This kernel requires the following features not present on the CPU:\r\npae \r\n"},
      {"everything present", intel, 0x6f0, all_required, true, true, ""},
  };
  for (const row& r : rows) {
    SetUp();
    processor(r.vendor, r.family_model, r.edx, r.long_mode);
    fake_cpu().has_cpuid = r.cpuid;
    fake_bios().alignment_check_toggles = r.alignment_check;
    EXPECT_EQ(check_processor(), r.fits) << r.what;
    EXPECT_EQ(fake_bios().teletype, r.printed) << r.what;
  }
}

// The fix writes the configuration register and reads CPUID 1 again (the
// fake keeps reporting SSE missing, so the check still fails).
TEST_F(Setup16, AmdProcessorWithSseHiddenByFirmware) {
  processor(amd, 0xf50, all_required & ~(3u << 25), true);
  fake_cpu().msrs[0xc0010015] = 0x8000 | 0x10;
  EXPECT_FALSE(check_processor());
  EXPECT_EQ(fake_cpu().msrs[0xc0010015], 0x10u) << "bit 15 cleared";
  EXPECT_EQ(fake_bios().teletype,
            "This kernel requires the following features not present on the CPU:\r\nsse sse2 \r\n");
}

constexpr vendor_registers centaur = {0x746e6543, 0x48727561, 0x736c7561};    // "CentaurHauls"
constexpr vendor_registers transmeta = {0x756e6547, 0x54656e69, 0x3638784d};  // "GenuineTMx86"

// CMPXCHG8B that a Centaur processor does not report until told to.
TEST_F(Setup16, CentaurProcessorReportsCx8AfterTheFix) {
  processor(centaur, 0x660, all_required & ~(1u << 8), true);
  fake_cpu().msrs[0x1107] = 0x100;
  EXPECT_TRUE(check_processor());
  EXPECT_EQ(fake_cpu().msrs[0x1107], 0x100u | 0x82);
  EXPECT_EQ(fake_bios().teletype, "");
}

// The feature mask register is opened for one CPUID read and put back.
TEST_F(Setup16, TransmetaFeatureMaskIsRestored) {
  processor(transmeta, 0x650, all_required & ~(1u << 15), true);
  fake_cpu().msrs[0x80860004] = 0x1234567800ff00ffull;
  EXPECT_FALSE(check_processor());
  const std::vector<std::pair<uint32_t, uint64_t>> writes = {{0x80860004, 0x12345678ffffffffull},
                                                             {0x80860004, 0x1234567800ff00ffull}};
  EXPECT_EQ(fake_cpu().msr_writes, writes);
}

void put_text(uint32_t linear, const char* text) { memcpy(fake_real_memory(linear), text, strlen(text) + 1); }

void put_word(uint32_t linear, uint16_t value) { memcpy(fake_real_memory(linear), &value, sizeof value); }

// A loader of the old protocol leaves the magic 0xa33f and the line's
// offset at 0x20 and 0x22 of the set-up segment; an offset beyond
// setup_move_size means the line lies in segment 0x9000.
TEST_F(Setup16, OldCommandLineProtocol) {
  struct row {
    uint16_t magic, offset;
    uint32_t expected;
  };
  const row rows[] = {{0xa33f, 0x7000, 0x17000}, {0xa33f, 0x9000, 0x99000}, {0x1234, 0x7000, 0}};
  for (const row& r : rows) {
    SetUp();
    processor(intel, 0x6f0, all_required, true);
    setup_header.setup_move_size = 0x8000;
    put_word(0x10020, r.magic);
    put_word(0x10022, r.offset);
    collect_setup_facts();
    EXPECT_EQ(setup_record.hdr.cmd_line_ptr, r.expected) << std::hex << r.offset;
  }
}

// The serial console and "debug" from a line below 1 MiB; a line at or
// above 1 MiB cannot be read: no serial port, and "debug" counts as given.
TEST_F(Setup16, CommandLineBelowAndAbove1MiB) {
  struct row {
    uint32_t address;
    const char* text;
    bool serial, debug;
  };
  const row rows[] = {
      {0x20000, "earlyprintk=serial,ttyS0,115200 debug", true, true},
      {0x20000, "earlyprintk=serial,ttyS0,115200", true, false},
      {0x100000, "earlyprintk=serial,ttyS0,115200", false, true},
  };
  for (const row& r : rows) {
    SetUp();
    fake_uart_attach(0x3f8);
    processor(intel, 0x6f0, all_required, true);
    put_text(r.address, r.text);
    setup_header.cmd_line_ptr = r.address;
    collect_setup_facts();
    const std::string banner = "early console in setup code\r\n";
    EXPECT_EQ(fake_bios().teletype.find(banner) != std::string::npos, r.debug) << r.text;
    EXPECT_EQ(early_console.serial_base, r.serial ? 0x3f8 : 0) << r.text;
    if (r.serial) {
      EXPECT_EQ(fake_uart_output(0x3f8).find("early console") != std::string::npos, r.debug);
    }
  }
}

TEST_F(Setup16, HeapFromTheLoader) {
  processor(intel, 0x6f0, all_required, true);
  setup_header.loadflags = 0x81;
  setup_header.heap_end_ptr = 0x9000;
  fake_bios().stack_pointer = 0x9400;
  collect_setup_facts();
  EXPECT_TRUE(setup_heap.usable);
  EXPECT_EQ(setup_heap.end, 0x9400u - 1024) << "the stack's 1 KiB stays clear";
  EXPECT_EQ(fake_bios().teletype.find("Ancient"), std::string::npos);
}

// "forcepae" on a line the set-up can read turns PAE on with a warning.
TEST_F(Setup16, ForcePaeOnAReadableLine) {
  processor(intel, 0x6d0, all_required & ~(1u << 6), true);
  put_text(0x20000, "quiet forcepae");
  setup_header.cmd_line_ptr = 0x20000;
  setup_header.loadflags = 0x81;
  collect_setup_facts();
  EXPECT_EQ(fake_bios().teletype, "WARNING: Forcing PAE in CPU flags\r\n");
}

TEST_F(Setup16, NoHeapWithoutTheLoadersFlag) {
  processor(intel, 0x6f0, all_required, true);
  setup_header.loadflags = 0x01;
  collect_setup_facts();
  EXPECT_FALSE(setup_heap.usable);
  EXPECT_EQ(fake_bios().teletype, "WARNING: Ancient bootloader, some functionality may be limited!\r\n");
}

fake_disk disk(uint32_t signature, bool boot_flag, uint64_t sectors = 4096, uint16_t bytes_per_sector = 512) {
  fake_disk d;
  d.sectors = sectors;
  d.bytes_per_sector = bytes_per_sector;
  memcpy(&d.first_sector[0x1b8], &signature, 4);
  if (boot_flag) {
    d.first_sector[0x1fe] = 0x55;
    d.first_sector[0x1ff] = 0xaa;
  }
  return d;
}

// EDD records and boot-sector signatures. The sector buffer lies at the
// first sector-aligned linear address at or above the set-up's data
// (offset 0x5400 in segment 0x1000) and must end at or below heap_end_ptr,
// both offsets in the segment; a sector size below 512 still gets a whole
// 512-byte buffer.
TEST_F(Setup16, DiskData) {
  struct row {
    const char* what;
    std::vector<fake_disk> disks;
    bool heap;
    uint16_t heap_end_ptr;
    unsigned records;
    std::vector<uint32_t> signatures;  // of drives 0x80, 0x81, ...
    unsigned signature_entries;
  };
  const std::vector<row> rows = {
      {"two disks, the first with the boot flag",
       {disk(0x11223344, true), disk(0x55667788, false)},
       true,
       0xfe00,
       2,
       {0x11223344, 0x55667788},
       1},
      {"the flag on the second counts up to it",
       {disk(0x11, false), disk(0x22, true)},
       true,
       0xfe00,
       2,
       {0x11, 0x22},
       2},
      {"no heap: records only", {disk(0x11, true)}, false, 0xfe00, 1, {0}, 0},
      {"the buffer would end beyond heap_end_ptr", {disk(0x11, true)}, true, 0x5500, 1, {0}, 0},
      {"the buffer just fits", {disk(0x11, true)}, true, 0x5600, 1, {0x11}, 1},
      {"256-byte sectors still read 512 bytes", {disk(0x33, true, 100, 256)}, true, 0xfe00, 1, {0x33}, 1},
      {"at most six records, every signature",
       {disk(1, true), disk(2, true), disk(3, true), disk(4, true), disk(5, true), disk(6, true), disk(7, true),
        disk(8, true)},
       true,
       0xfe00,
       6,
       {1, 2, 3, 4, 5, 6, 7, 8},
       8},
  };
  for (const row& r : rows) {
    SetUp();
    fake_bios().disks = r.disks;
    setup_heap.usable = r.heap;
    setup_record.hdr.heap_end_ptr = r.heap_end_ptr;
    query_disk_data();
    EXPECT_EQ(fake_bios().teletype, "Probing EDD (edd=off to disable)... ok\r\n") << r.what;
    ASSERT_EQ(setup_record.eddbuf_entries, r.records) << r.what;
    for (unsigned i = 0; i < r.records; ++i) {
      const edd_record& e = setup_record.eddbuf[i];
      EXPECT_EQ(e.device, 0x80 + i) << r.what;
      EXPECT_EQ(e.version, 0x30) << r.what;
      uint64_t sectors;
      memcpy(&sectors, &e.drive_parameters[16], 8);
      EXPECT_EQ(sectors, r.disks[i].sectors) << r.what;
      EXPECT_EQ(e.legacy_max_cylinder, 0x3fe) << r.what;
      EXPECT_EQ(e.legacy_sectors_per_track, 63) << r.what;
      EXPECT_EQ(e.legacy_max_head, 15) << r.what;
    }
    for (unsigned i = 0; i < r.signatures.size(); ++i)
      EXPECT_EQ(setup_record.edd_mbr_sig_buffer[i], r.signatures[i]) << r.what << " drive " << i;
    EXPECT_EQ(setup_record.edd_mbr_sig_buf_entries, r.signature_entries) << r.what;
  }
}

}  // namespace

// --- the video mode -----------------------------------------------------------

namespace {

fake_vbe_mode text_vbe_mode(uint16_t number) {
  fake_vbe_mode m{number};
  m.attributes = 0x05;  // supported, BIOS output, text
  m.width = 132;
  m.height = 43;
  m.bits_per_pixel = 0;
  return m;
}

std::vector<fake_key> typed(const char* text, unsigned after_seconds = 0) {
  std::vector<fake_key> keys;
  for (const char* c = text; *c; ++c) keys.push_back({static_cast<uint8_t>(*c), after_seconds});
  return keys;
}

// The teletype's text with the carriage returns that go before each "\n"
// left out.
std::string teletype_lines() {
  std::string text;
  for (char c : fake_bios().teletype)
    if (c != '\r') text += c;
  return text;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const char prompt[] = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n";
const char question[] = "Enter a video mode or \"scan\" to scan for additional modes: ";

}  // namespace

TEST_F(Setup16, VideoModeTable) {
  struct row {
    const char* what;
    uint16_t vid_mode;
    const char* keys;
    unsigned key_after_seconds;
    uint16_t expected_mode;
    uint8_t expected_lines;
    std::vector<std::string> texts;  // in this order on the teletype
  };
  const row rows[] = {
      {"normal", 0xffff, "", 0, 0x0f00, 25, {}},
      {"extended: 80x50", 0xfffe, "", 0, 0x0f01, 50, {}},
      {"by (rows << 8) + columns", 0x3250, "", 0, 0x0f01, 50, {}},
      {"by position", 6, "", 0, 0x0f07, 60, {}},
      {"VESA text mode by number", 0x310, "", 0, 0x310, 43, {}},
      {"ask: no key for 30 clock seconds keeps the mode", 0xfffd, "", 0, 0x0f04, 25, {prompt}},
      {"ask: a key after 29 seconds still counts", 0xfffd, "\r1\r", 29, 0x0f01, 50, {prompt, question}},
      {"ask: a key after 31 seconds comes too late", 0xfffd, "\r1\r", 31, 0x0f04, 25, {prompt}},
      {"ask: space keeps the mode", 0xfffd, " ", 0, 0x0f04, 25, {prompt}},
      {"ask: another key rings the bell", 0xfffd, "x ", 0, 0x0f04, 25, {prompt, "\a"}},
      {"ask: Enter and a position",
       0xfffd,
       "\r1\r",
       0,
       0x0f01,
       50,
       {prompt, "Mode: Resolution:  Type: \n", question, "1\n"}},
      {"ask: an empty answer keeps the mode", 0xfffd, "\r\r", 0, 0x0f04, 25, {question}},
      {"ask: backspace removes a character", 0xfffd, "\r7\b1\r", 0, 0x0f01, 50, {"7\b \b1\n"}},
      {"ask: letters count as digits from 10", 0xfffd, "\rf01\r", 0, 0x0f01, 50, {"f01\n"}},
      {"ask: scan shows the menu again", 0xfffd, "\rscan\r1\r", 0, 0x0f01, 50, {question, "scan\n", "Mode: "}},
      {"undefined number: named, then the menu",
       0x1234,
       "2\r",
       0,
       0x0f02,
       43,
       {"Undefined video mode number: 1234\n", "Mode: Resolution:  Type: \n", question}},
      {"undefined from the menu",
       0xfffd,
       "\r1234\r\r",
       0,
       0x0f04,
       25,
       {question, "1234\n", "Undefined video mode number: 1234\n", "Mode: "}},
  };
  for (const row& r : rows) {
    SetUp();
    setup_record.hdr.loadflags = loadflags_can_use_heap;
    setup_heap = {true, 0xfe00, 0x5300};
    setup_record.hdr.vid_mode = r.vid_mode;
    fake_bios().vbe_version = 0x0200;
    fake_bios().vbe_modes = {text_vbe_mode(0x110), fake_vbe_mode{0x117}};
    fake_bios().keys = typed(r.keys, r.key_after_seconds);
    select_video_mode();
    const screen_info_record& s = setup_record.screen_info;
    EXPECT_EQ(setup_record.hdr.vid_mode, r.expected_mode) << r.what;
    EXPECT_EQ(s.orig_video_lines, r.expected_lines) << r.what;
    EXPECT_EQ(s.orig_video_isVGA, 1) << r.what;
    if (r.key_after_seconds <= 30) {
      EXPECT_TRUE(fake_bios().keys.empty()) << r.what << ": keys left";
    }
    size_t at = 0;
    const std::string lines = teletype_lines();
    for (const std::string& text : r.texts) {
      at = lines.find(text, at);
      ASSERT_NE(at, std::string::npos) << r.what << ": no " << testing::PrintToString(text) << " in order in\n"
                                       << lines;
      at += text.size();
    }
    if (r.texts.empty()) {
      EXPECT_EQ(fake_bios().teletype, "") << r.what;
    }
  }
}

TEST_F(Setup16, VideoMenuLines) {
  setup_record.hdr.vid_mode = 0xfffd;
  setup_heap = {true, 0xfe00, 0x5300};
  fake_bios().vbe_version = 0x0200;
  fake_bios().vbe_modes = {fake_vbe_mode{0x117}, text_vbe_mode(0x110)};
  fake_bios().keys = typed("\r\r");
  select_video_mode();
  EXPECT_NE(teletype_lines().find("Mode: Resolution:  Type: \n"
                                  "0 F00   80x25      VGA   \n"
                                  "1 F01   80x50      VGA   \n"
                                  "2 F02   80x43      VGA   \n"
                                  "3 F03   80x28      VGA   \n"
                                  "4 F05   80x30      VGA   \n"
                                  "5 F06   80x34      VGA   \n"
                                  "6 F07   80x60      VGA   \n"
                                  "7 317 1024x768x16  VESA  \n"
                                  "8 310  132x43      VESA  \n" +
                                  std::string(question)),
            std::string::npos)
      << teletype_lines();
}

TEST_F(Setup16, VideoMenuOfManyModesHasThreeColumns) {
  // 7 VGA modes and 30 VESA modes: more than 19, and more than the 36
  // selection characters '0' to 'z', after which a blank stands.
  setup_record.hdr.vid_mode = 0xfffd;
  setup_heap = {true, 0xfe00, 0x5300};
  fake_bios().vbe_version = 0x0200;
  for (uint16_t n = 0x120; n < 0x120 + 30; ++n) fake_bios().vbe_modes.push_back(fake_vbe_mode{n});
  fake_bios().keys = typed("\r\r");
  select_video_mode();
  const std::string t = teletype_lines();
  EXPECT_NE(t.find("Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: \n"
                   "0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   \n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("z 33C 1024x768x16  VESA  \n  33D 1024x768x16  VESA  \n"), std::string::npos) << t;
  EXPECT_EQ(occurrences(t, "\n"), 1u + 1u + 13u + 1u) << t;  // prompt, header, 12 full rows and a partial one, answer
}

TEST_F(Setup16, VesaGraphicsModeFillsScreenInfo) {
  setup_record.hdr.vid_mode = 0x317;
  setup_heap = {true, 0xfe00, 0x5300};
  fake_bios().vbe_version = 0x0300;
  fake_bios().vbe_memory = 256;
  fake_vbe_mode palette{0x105};
  palette.bits_per_pixel = 8;
  palette.memory_model = 4;
  fake_bios().vbe_modes = {fake_vbe_mode{0x117}, palette};
  select_video_mode();
  const screen_info_record& s = setup_record.screen_info;
  EXPECT_EQ(setup_record.hdr.vid_mode, 0x317);
  EXPECT_EQ(fake_bios().vbe_mode_set, 0x4117);  // with the linear frame buffer bit
  EXPECT_EQ(s.orig_video_isVGA, 0x23);
  EXPECT_EQ(s.lfb_width, 1024);
  EXPECT_EQ(s.lfb_height, 768);
  EXPECT_EQ(s.lfb_depth, 16);
  EXPECT_EQ(s.lfb_linelength, 2048);
  EXPECT_EQ(s.lfb_base, 0xfd000000u);
  EXPECT_EQ(s.lfb_size, 256u);
  EXPECT_EQ(s.pages, 2);
  EXPECT_EQ(s.vesa_attributes, 0x9b);
  EXPECT_EQ((std::vector<uint8_t>{s.red_size, s.red_pos, s.green_size, s.green_pos, s.blue_size, s.blue_pos}),
            (std::vector<uint8_t>{5, 11, 6, 5, 5, 0}));
  EXPECT_EQ(s.vesapm_seg, 0xc000);
  EXPECT_EQ(s.vesapm_off, 0x1234);

  // A palette mode: every field the palette's width (8 when the DAC can
  // switch to it), at position 0.
  SetUp();
  setup_record.hdr.vid_mode = 0x305;
  setup_heap = {true, 0xfe00, 0x5300};
  fake_bios().vbe_version = 0x0300;
  fake_bios().vbe_modes = {palette};
  select_video_mode();
  EXPECT_EQ(setup_record.hdr.vid_mode, 0x305);
  EXPECT_EQ((std::vector<uint8_t>{s.red_size, s.red_pos, s.green_size, s.blue_size, s.rsvd_size, s.rsvd_pos}),
            (std::vector<uint8_t>{8, 0, 8, 8, 8, 0}));

  // No VBE: VESA numbers are undefined.
  SetUp();
  setup_record.hdr.vid_mode = 0x317;
  setup_heap = {true, 0xfe00, 0x5300};
  fake_bios().vbe_version = 0;
  fake_bios().vbe_modes = {fake_vbe_mode{0x117}};
  fake_bios().keys = typed("\r");
  select_video_mode();
  EXPECT_EQ(setup_record.hdr.vid_mode, 0x0f04);
  EXPECT_NE(teletype_lines().find("Undefined video mode number: 317\n"), std::string::npos);
}

TEST_F(Setup16, Bit15RecomputesTheVerticalDisplayEnd) {
  // 80x50 with the 16-line font the BIOS data area reports: 50 * 16 - 1 =
  // 799 = 0x31f: 0x1f in register 0x12, bit 8 in bit 1 and bit 9 in bit 6
  // of register 7 (read as 0xff), register 0x11's protection bit cleared.
  setup_record.hdr.vid_mode = 0x8f01;
  select_video_mode();
  EXPECT_EQ(setup_record.hdr.vid_mode, 0x0f01);
  std::vector<std::pair<uint8_t, uint8_t>> crt;
  uint8_t index = 0;
  for (const fake_port_access& a : fake_port_log()) {
    if (a.kind == 'b' && a.port == 0x3d4) index = static_cast<uint8_t>(a.value);
    if (a.kind == 'b' && a.port == 0x3d5) crt.emplace_back(index, static_cast<uint8_t>(a.value));
  }
  ASSERT_GE(crt.size(), 3u);
  EXPECT_EQ((std::vector<std::pair<uint8_t, uint8_t>>(crt.end() - 3, crt.end())),
            (std::vector<std::pair<uint8_t, uint8_t>>{{0x11, 0x7f}, {0x12, 0x1f}, {0x07, 0xff}}));

  // Without bit 15 nothing touches the CRT controller for 0x0f01.
  SetUp();
  setup_record.hdr.vid_mode = 0x0f01;
  select_video_mode();
  for (const fake_port_access& a : fake_port_log()) EXPECT_FALSE(a.kind == 'b' && a.port == 0x3d5);
}

namespace {

// Fills the text screen at 0xb8000 (columns x lines) with one letter per
// row, attribute 0x1f.
void fill_text_screen(unsigned columns, unsigned lines) {
  for (unsigned y = 0; y < lines; ++y)
    for (unsigned x = 0; x < columns; ++x) {
      *fake_real_memory(0xb8000 + (y * columns + x) * 2) = static_cast<uint8_t>('A' + y % 26);
      *fake_real_memory(0xb8000 + (y * columns + x) * 2 + 1) = 0x1f;
    }
}

uint16_t text_cell(unsigned columns, unsigned x, unsigned y) {
  return static_cast<uint16_t>(*fake_real_memory(0xb8000 + (y * columns + x) * 2) |
                               *fake_real_memory(0xb8000 + (y * columns + x) * 2 + 1) << 8);
}

}  // namespace

TEST_F(Setup16, TextScreenIsRestoredAfterTheModeChange) {
  struct row {
    const char* what;
    unsigned lines_before;  // the BIOS's rows at the start
    uint16_t vid_mode;
    bool heap;
    uint8_t cursor_row;
    unsigned lines_after, kept_rows;
    uint8_t expected_cursor_row;
  };
  const row rows[] = {
      {"80x25 to 80x50: every row kept, blanks below", 25, 0x0f01, true, 24, 50, 25, 24},
      {"80x50 to 80x25: the first 25 rows kept, the cursor clamped", 50, 0x0f00, true, 40, 25, 25, 24},
      {"no heap: nothing saved, nothing written", 25, 0x0f01, false, 24, 50, 25, 24},
  };
  for (const row& r : rows) {
    SetUp();
    *fake_real_memory(0x484) = static_cast<uint8_t>(r.lines_before - 1);
    fill_text_screen(80, r.lines_before);
    if (!r.heap) fill_text_screen(80, r.lines_after);  // what stays when nothing is restored
    fake_bios().cursor_row = r.cursor_row;
    fake_bios().cursor_column = 7;
    if (r.heap) setup_heap = {true, 0xfe00, 0x5300};
    setup_record.hdr.vid_mode = r.vid_mode;
    select_video_mode();
    const screen_info_record& s = setup_record.screen_info;
    EXPECT_EQ(s.orig_video_lines, r.lines_after) << r.what;
    for (unsigned y = 0; y < r.lines_after; ++y) {
      const uint16_t expected =
          y < r.kept_rows || !r.heap ? static_cast<uint16_t>(0x1f00 | ('A' + y % 26)) : uint16_t{0x0720};
      EXPECT_EQ(text_cell(80, 0, y), expected) << r.what << ", row " << y;
      EXPECT_EQ(text_cell(80, 79, y), expected) << r.what << ", row " << y;
    }
    EXPECT_EQ(s.orig_y, r.expected_cursor_row) << r.what;
    EXPECT_EQ(s.orig_x, 7) << r.what;
    EXPECT_EQ(fake_bios().cursor_row, r.expected_cursor_row) << r.what;
  }
}

TEST_F(Setup16, VesaModeListWithoutEndMarkEndsWithItsSegment) {
  // Every number is 0x400 (above 0x1ff, skipped): without the segment's
  // end as a bound the walk would never stop.
  setup_record.hdr.vid_mode = 0x0f00;
  setup_heap = {true, 0xfe00, 0x5300};
  fake_bios().vbe_version = 0x0200;
  fake_bios().vbe_list_unterminated = true;
  select_video_mode();
  EXPECT_EQ(setup_record.hdr.vid_mode, 0x0f00);
  EXPECT_EQ(setup_video.card_counts[1], 0u);
}

namespace {

// The BIOS's modes for the scan: two text modes, and modes to leave out:
// graphics by both registers (as 800x600 with 16 colours, 0x6a), by each
// register alone, the cursor register not at 0, and a number for which
// the BIOS sets text mode 3 instead. Every other number from 0x14 on is
// refused.
std::vector<fake_bios_mode> scanned_bios_modes() {
  fake_bios_mode wide{0x22, 132, 43}, short_rows{0x54, 132, 25}, attribute{0x30}, controller{0x31}, cursor{0x32},
      replaced{0x33}, planar{0x6a, 100, 37, true, true};
  attribute.attribute_graphics = true;
  controller.controller_graphics = true;
  cursor.cursor_low = 0x50;
  replaced.sets_instead = 3;
  return {wide, short_rows, attribute, controller, cursor, replaced, planar};
}

// The menu printed last (from its last header to the question after it).
std::string last_menu() {
  const std::string t = teletype_lines();
  const size_t start = t.rfind("Mode: Resolution:  Type: ");
  return start == std::string::npos ? "" : t.substr(start, t.find(question, start) - start);
}

std::vector<uint8_t> mode_sets() {
  std::vector<uint8_t> modes;
  for (const bios_registers& r : fake_bios_calls(0x10, 0x00, false)) modes.push_back(low8(r.eax));
  return modes;
}

const char two_bios_entries[] = "7 122  132x43      BIOS  \n8 154  132x25      BIOS  \n";

}  // namespace

TEST_F(Setup16, BiosModeScan) {
  struct row {
    const char* what;
    const char* keys;
    fake_adapter adapter;
    std::vector<fake_bios_mode> modes;
    uint8_t start_mode;
    uint32_t heap_end;
    std::string bios_entries;  // of the last menu
    uint16_t expected_mode;
    uint8_t expected_columns, expected_lines;
  };
  const std::vector<fake_bios_mode> modes = scanned_bios_modes();
  std::vector<fake_bios_mode> with_0x55 = modes;
  with_0x55.push_back({0x55, 132, 25});
  const row rows[] = {
      {"two text modes, the second chosen by position", "\rscan\r8\r", fake_adapter::vga, modes, 3, 0xfe00,
       two_bios_entries, 0x154, 132, 25},
      {"chosen by number", "\rscan\r122\r", fake_adapter::vga, modes, 3, 0xfe00, two_bios_entries, 0x122, 132, 43},
      {"two scans list each mode once", "\rscan\rscan\r\r", fake_adapter::vga, modes, 3, 0xfe00, two_bios_entries,
       0x0f04, 80, 25},
      {"the mode of the start (0x55, 132x25) is set again", "\rscan\r\r", fake_adapter::vga, with_0x55, 0x55, 0xfe00,
       two_bios_entries + std::string("9 155  132x25      BIOS  \n"), 0x0f04, 132, 25},
      {"a heap with room for one entry lists one", "\rscan\r\r", fake_adapter::vga, modes, 3, setup_heap_start + 8,
       "7 122  132x43      BIOS  \n", 0x0f04, 80, 25},
      {"an EGA scans too", "\rscan\r\r", fake_adapter::ega, modes, 3, 0xfe00,
       "2 122  132x43      BIOS  \n3 154  132x25      BIOS  \n", 0x0f04, 80, 25},
      {"no further modes: the menu as before", "\rscan\r\r", fake_adapter::vga, {}, 3, 0xfe00, "", 0x0f04, 80, 25},
      {"a CGA tries no mode", "\rscan\r\r", fake_adapter::cga, modes, 3, 0xfe00, "", 0x0f04, 80, 25},
  };
  for (const row& r : rows) {
    SetUp();
    setup_record.hdr.vid_mode = 0xfffd;
    setup_heap = {true, r.heap_end, setup_heap_start};
    fake_bios().adapter = r.adapter;
    fake_bios().bios_modes = r.modes;
    fake_bios().video_mode = r.start_mode;
    *fake_real_memory(0x44a) = r.start_mode == 0x55 ? 132 : 80;
    fake_bios().keys = typed(r.keys);
    select_video_mode();

    const std::string menu = last_menu();
    const size_t bios = menu.find(" BIOS ");
    const std::string listed = bios == std::string::npos ? "" : menu.substr(menu.rfind('\n', bios) + 1);
    EXPECT_EQ(listed, r.bios_entries) << r.what << "\n" << teletype_lines();
    EXPECT_EQ(occurrences(teletype_lines(), "BIOS  \n"),
              occurrences(r.keys, "scan") * occurrences(r.bios_entries, "\n"))
        << r.what << ": every menu after a scan lists the modes once";
    EXPECT_EQ(setup_record.hdr.vid_mode, r.expected_mode) << r.what;
    EXPECT_EQ(setup_record.screen_info.orig_video_cols, r.expected_columns) << r.what;
    EXPECT_EQ(setup_record.screen_info.orig_video_lines, r.expected_lines) << r.what;

    // Each number the BIOS refuses tried once per scan (none on a CGA);
    // after the number it replaces with another mode, the mode before it
    // set again (0x32, kept although it is no text mode); the mode of the
    // start set again when a scan ends.
    const std::vector<uint8_t> sets = mode_sets();
    const unsigned scans = r.adapter == fake_adapter::cga ? 0 : static_cast<unsigned>(occurrences(r.keys, "scan"));
    const bool full_heap = r.heap_end > setup_heap_start + 8;
    for (unsigned n = 0x14; n < 0x80 && full_heap; ++n) {
      bool known = false;
      for (const fake_bios_mode& m : r.modes) known |= m.number == n;
      if (!known) {
        EXPECT_EQ(std::count(sets.begin(), sets.end(), n), scans) << r.what << ": mode 0x" << std::hex << n;
      }
    }
    for (size_t i = 0; i + 1 < sets.size() && !r.modes.empty(); ++i)
      if (sets[i] == 0x33) {
        EXPECT_EQ(sets[i + 1], 0x32) << r.what << ": after the replaced number";
      }
    if (r.expected_mode == 0x0f04) {
      EXPECT_EQ(fake_bios().video_mode, r.start_mode) << r.what;
      if (scans) {
        EXPECT_EQ(sets.back(), r.start_mode) << r.what << ": the mode of the start set again";
      }
    }
  }
}
