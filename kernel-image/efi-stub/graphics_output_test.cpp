// The graphics output step against fake graphics devices: the efifb
// request's grammar, the device and mode chosen for each request (with
// its messages and SetMode calls), screen_info's layout per pixel format,
// the EDID taken, the mode list with its key wait, and nothing the
// firmware handed out left behind.
#include "graphics_output.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "stub_console.h"
#include "stub_firmware.h"
#include "stub_test_harness.h"

namespace {

class GraphicsOutput : public testing::Test {
 protected:
  void SetUp() override {
    reset_stub_and_fake_hardware();
    stub_firmware.system_table = firmware.system_table();
  }
  // Runs the step as its caller would, with screen and edid zeroed first, so a test can tell
  // fields left alone from fields written. The request is cleared too because parsing changes just
  // the fields an item names, and values from the case before would otherwise remain.
  efi_status configure(const std::string& request) {
    efifb_request = {};
    parse_efifb_options(request.c_str());
    std::memset(&screen, 0, sizeof screen);
    std::memset(edid, 0, sizeof edid);
    return configure_graphics_output(&screen, edid);
  }
  // Covers the three things the step can leave behind: pool blocks such as the handle list and
  // mode information, releases the fake's ledger objects to, and timer events.
  void expect_nothing_left() {
    EXPECT_TRUE(firmware.live_allocations().empty());
    EXPECT_TRUE(firmware.ledger_errors.empty());
    EXPECT_EQ(firmware.open_events(), 0u);
  }
  FakeFirmware firmware;
  screen_info_record screen{};
  uint8_t edid[edid_info_size]{};
  // The addresses of these chars serve as distinct handles; their contents don't matter.
  char handles[4] = {};
};

constexpr efi_pixel_bitmask rgb24_masks{0xff0000, 0xff00, 0xff, 0};

// The device most tests use: mode 0 current; mode 3 offers no
// framebuffer; mode 4's QueryMode fails.
std::vector<fake_gop::mode_entry> standard_modes() {
  // Modes 1 and 2 share a resolution and differ in depth, so depth and format requests have
  // something to decide. Mode 4 has the largest area but can't be queried, which shows that "auto"
  // ignores modes it can't read. The failing query isn't part of this list: each test sets
  // failing_queries itself.
  return {
      {gop_mode(800, 600, pixel_blue_green_red_reserved_8bit), 0x80000000},
      {gop_mode(1024, 768, pixel_blue_green_red_reserved_8bit), 0x80000000},
      {gop_mode(1024, 768, pixel_bit_mask, rgb24_masks, 1040), 0x80000000},
      {gop_mode(640, 480, pixel_blt_only), 0},
      {gop_mode(1280, 1024, pixel_blue_green_red_reserved_8bit), 0x80000000},
  };
}

TEST(EfifbRequest, ItemsApplyInOrderAndUnknownOnesAreSkipped) {
  // Expected values follow the record's field order: kind, mode or width, height, pixel format,
  // depth. A format of 0 means rgb when the kind is a resolution and is merely the cleared value
  // elsewhere. "mode=010" gives 8 because automatic base reads a leading zero as octal.
  struct Case {
    const char* text;
    efifb_request_record expected;
  };
  const Case cases[] = {
      {"", {0, 0, 0, 0, 0}},
      {"mode=0x3", {1, 3, 0, 0, 0}},
      {"mode=010", {1, 8, 0, 0, 0}},
      {"mode=3x", {0, 0, 0, 0, 0}},
      {"mode=", {0, 0, 0, 0, 0}},
      {"1024x768", {2, 1024, 768, -1, 0}},
      {"1024x768-32", {2, 1024, 768, -1, 32}},
      {"1024x768-300", {2, 1024, 768, -1, 44}},  // the depth keeps 8 bits
      {"1024x768-rgb", {2, 1024, 768, 0, 0}},
      {"1024x768-bgr", {2, 1024, 768, 1, 0}},
      {"1024x768-bgrx", {0, 0, 0, 0, 0}},
      {"1024x768-", {0, 0, 0, 0, 0}},
      {"1024x", {0, 0, 0, 0, 0}},
      {"1024x768x", {0, 0, 0, 0, 0}},
      {"auto", {3, 0, 0, 0, 0}},
      {"autox", {0, 0, 0, 0, 0}},
      {"auto,list", {4, 0, 0, 0, 0}},
      {"list,auto", {3, 0, 0, 0, 0}},
      {"bogus,mode=2,", {1, 2, 0, 0, 0}},
      // Only what an item names changes: the height stays from before.
      {"800x600-16,mode=5", {1, 5, 600, -1, 16}},
      {"mode=5,bogus", {1, 5, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    efifb_request = {};
    parse_efifb_options(c.text);
    EXPECT_EQ(efifb_request.kind, c.expected.kind);
    EXPECT_EQ(efifb_request.mode_or_width, c.expected.mode_or_width);
    EXPECT_EQ(efifb_request.height, c.expected.height);
    EXPECT_EQ(efifb_request.pixel_format, c.expected.pixel_format);
    EXPECT_EQ(efifb_request.depth, c.expected.depth);
  }
}

TEST(PixelLayout, BitsAndMaskPositions) {
  EXPECT_EQ(pixel_bits(pixel_blue_green_red_reserved_8bit, {}), 32u);
  // Empty masks must be answered with 0 before any bit is looked for, as the bit-scan builtins
  // have no defined result for 0.
  EXPECT_EQ(pixel_bits(pixel_bit_mask, {}), 0u);
  EXPECT_EQ(pixel_bits(pixel_bit_mask, rgb24_masks), 24u);
  EXPECT_EQ(pixel_bits(pixel_bit_mask, {0xf800, 0x7e0, 0x1f, 0}), 16u);
  EXPECT_EQ(pixel_bits(pixel_bit_mask, {0xff00, 0xff0000, 0xff000000, 0}), 24u);  // from bit 8 to 31
  struct Case {
    uint32_t mask;
    uint8_t position, size;
  };
  // The last mask sets bits 12 to 15 and 20 to 23. The size is the span from 12 to 23, which is
  // 12, and not the 8 bits that are set.
  for (const Case& c :
       {Case{0, 0, 0}, Case{0xff, 0, 8}, Case{0xf800, 11, 5}, Case{0x80000000, 31, 1}, Case{0x00f0f000, 12, 12}}) {
    const mask_position_size r = mask_to_pos_size(c.mask);
    EXPECT_EQ(r.position, c.position) << std::hex << c.mask;
    EXPECT_EQ(r.size, c.size) << std::hex << c.mask;
  }
}

TEST_F(GraphicsOutput, EachRequestPicksItsModeOrKeepsTheCurrentWithItsMessage) {
  struct Case {
    const char* request;
    uint32_t mode;      // current afterwards
    bool set_mode;      // whether SetMode was called
    const char* error;  // the level-3 message, or empty
  };
  // There are five modes, numbered 0 to 4, so 5 is the first number out of range. "mode=0" names
  // the current mode and "800x600" already matches it, so neither may lead to a SetMode call.
  const Case cases[] = {
      {"", 0, false, ""},
      {"mode=1", 1, true, ""},
      {"mode=0", 0, false, ""},
      {"mode=5", 0, false, "EFI stub: ERROR: Requested mode is invalid\r\n"},
      {"mode=4", 0, false, "EFI stub: ERROR: Couldn't get mode information\r\n"},
      {"mode=3", 0, false, "EFI stub: ERROR: Invalid PixelFormat\r\n"},
      {"800x600", 0, false, ""},
      {"1024x768", 1, true, ""},
      {"1024x768-32", 1, true, ""},
      {"1024x768-24", 2, true, ""},
      {"1024x768-bgr", 1, true, ""},
      {"1024x768-rgb", 0, false, ""},  // no rgb mode: the current stays
      {"640x480", 0, false, ""},       // blt only is never a match
      {"1280x1024", 0, false, ""},     // its QueryMode fails: skipped
      {"auto", 1, true, ""},           // 1024x768 at 32 bits beats 24 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    firmware.console.clear();
    // The device is built anew for each case because SetMode changes its current mode, and the
    // next case expects to start from mode 0.
    fake_gop gop(standard_modes());
    gop.failing_queries = {4};
    firmware.install_protocol(&handles[0], efi_graphics_output_protocol_guid, &gop);
    // Requests that can't be met still end in success, since the current mode remains and can be
    // described.
    EXPECT_EQ(configure(c.request), efi_success);
    EXPECT_EQ(gop.mode.mode, c.mode);
    EXPECT_EQ(!gop.set_mode_calls.empty(), c.set_mode);
    EXPECT_EQ(firmware.console_text(), c.error);
    EXPECT_EQ(screen.lfb_width, gop.modes[c.mode].info.horizontal_resolution);
    EXPECT_EQ(screen.lfb_height, gop.modes[c.mode].info.vertical_resolution);
    // The device lives in the loop body, so its protocol has to be removed before the next pass or
    // the fake would keep a pointer to a destroyed object.
    firmware.remove_protocol(&handles[0], efi_graphics_output_protocol_guid);
    expect_nothing_left();
  }
}

TEST_F(GraphicsOutput, AutoWithoutAnyUsableModeFoundKeepsTheCurrentMode) {
  // The current mode's QueryMode fails and the only other mode has no
  // framebuffer: switching to "mode 0" would describe a framebuffer that
  // does not exist.
  fake_gop gop({{gop_mode(640, 480, pixel_blt_only), 0}, {gop_mode(800, 600, pixel_bit_mask, rgb24_masks), 0xc0000000}},
               1);
  // Mode 1 is the current one here. It counts as usable although its query fails, because the
  // choice of device reads the information in the protocol's mode record and doesn't call
  // QueryMode.
  gop.failing_queries = {1};
  firmware.install_protocol(&handles[0], efi_graphics_output_protocol_guid, &gop);
  EXPECT_EQ(configure("auto"), efi_success);
  EXPECT_TRUE(gop.set_mode_calls.empty());
  EXPECT_EQ(screen.lfb_width, 800);
  EXPECT_EQ(screen.lfb_base, 0xc0000000u);
  expect_nothing_left();
}

TEST_F(GraphicsOutput, AFailedSetModeKeepsTheCurrentMode) {
  fake_gop gop(standard_modes());
  gop.failing_queries = {4};
  gop.set_mode_status = efi_device_error;
  firmware.install_protocol(&handles[0], efi_graphics_output_protocol_guid, &gop);
  EXPECT_EQ(configure("mode=1"), efi_success);
  // One entry shows that the switch was tried once, with the requested number, and not repeated
  // after the failure. The width of 800 below comes from mode 0, which stayed current.
  EXPECT_EQ(gop.set_mode_calls, std::vector<uint32_t>{1});
  EXPECT_EQ(firmware.console_text(), "EFI stub: ERROR: Failed to set requested mode\r\n");
  EXPECT_EQ(screen.lfb_width, 800);
}

TEST_F(GraphicsOutput, ScreenInfoDescribesEachPixelFormat) {
  // Line lengths follow from the pixels per scan line: 4 * 1040 = 4160 for a byte format, 24 *
  // 1040 / 8 = 3120 for the 24-bit masks and 16 * 640 / 8 = 1280 for the 16-bit ones. Where
  // gop_mode gets no scan line length, the expected values equal the visible width, as in 4 * 1024
  // = 4096.
  struct Case {
    efi_graphics_output_mode_information info;
    uint64_t base;
    uint16_t depth, line_length;
    uint8_t layout[8];  // red size, position, green, blue, reserved
    uint32_t capabilities;
  };
  const Case cases[] = {
      {gop_mode(1024, 768, pixel_red_green_blue_reserved_8bit, {}, 1040),
       0x80000000,
       32,
       4160,
       {8, 0, 8, 8, 8, 16, 8, 24},
       1},
      {gop_mode(1024, 768, pixel_blue_green_red_reserved_8bit), 0x80000000, 32, 4096, {8, 16, 8, 8, 8, 0, 8, 24}, 1},
      {gop_mode(1024, 768, pixel_bit_mask, rgb24_masks, 1040), 0x80000000, 24, 3120, {8, 16, 8, 8, 8, 0, 0, 0}, 1},
      {gop_mode(640, 480, pixel_bit_mask, {0xf800, 0x7e0, 0x1f, 0}),
       0xfd000000,
       16,
       1280,
       {5, 11, 6, 5, 5, 0, 0, 0},
       1},
      // A framebuffer at 4 GiB: the high half and capability bit 1.
      {gop_mode(800, 600, pixel_blue_green_red_reserved_8bit), 0x100000000, 32, 3200, {8, 16, 8, 8, 8, 0, 8, 24}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.info.pixel_format << " " << std::hex << c.base);
    fake_gop gop({{c.info, c.base}});
    firmware.install_protocol(&handles[0], efi_graphics_output_protocol_guid, &gop);
    ASSERT_EQ(configure(""), efi_success);
    EXPECT_EQ(screen.orig_video_isVGA, 0x70);
    EXPECT_EQ(screen.lfb_width, c.info.horizontal_resolution);
    EXPECT_EQ(screen.lfb_height, c.info.vertical_resolution);
    EXPECT_EQ(screen.lfb_depth, c.depth);
    EXPECT_EQ(screen.lfb_linelength, c.line_length);
    EXPECT_EQ(screen.lfb_size, uint32_t{c.line_length} * c.info.vertical_resolution);
    // The base is stored in two 32-bit halves. For 0x100000000 the low half is 0 and the high half
    // 1, so a reader of lfb_base alone would get address 0; the extra capability bit, making 3 out
    // of 1, says that the high half counts.
    EXPECT_EQ(frame_buffer_address(screen), c.base);
    EXPECT_EQ(screen.lfb_base, static_cast<uint32_t>(c.base));
    EXPECT_EQ(screen.ext_lfb_base, static_cast<uint32_t>(c.base >> 32));
    EXPECT_EQ(screen.pages, 1);
    EXPECT_EQ(screen.capabilities, c.capabilities);
    const uint8_t layout[8] = {screen.red_size,  screen.red_pos,  screen.green_size, screen.green_pos,
                               screen.blue_size, screen.blue_pos, screen.rsvd_size,  screen.rsvd_pos};
    EXPECT_EQ(std::vector<uint8_t>(layout, layout + 8), std::vector<uint8_t>(c.layout, c.layout + 8));
    firmware.remove_protocol(&handles[0], efi_graphics_output_protocol_guid);
  }
}

TEST_F(GraphicsOutput, TheDeviceIsTheConsolesOrElseTheFirstUsable) {
  fake_gop blt({{gop_mode(640, 480, pixel_blt_only), 0}});
  fake_gop first({{gop_mode(800, 600, pixel_blue_green_red_reserved_8bit), 0x80000000}});
  fake_gop console({{gop_mode(1024, 768, pixel_blue_green_red_reserved_8bit), 0x90000000}});
  // The console-out GUID is a mere tag on the handle. The code checks that it is present and
  // ignores the interface, so any address will do.
  char marker = 0;
  struct Case {
    std::vector<fake_gop*> devices;
    // Being the console isn't enough: in the fourth case handle 0 carries the GUID but offers blt
    // only, and the usable device on handle 1 is taken.
    int console_at;  // the handle carrying the console-out GUID, or -1
    efi_status status;
    uint64_t base;
  };
  const Case cases[] = {
      {{&first, &console}, 1, efi_success, 0x90000000},
      {{&first, &console}, -1, efi_success, 0x80000000},
      {{&blt, &first}, -1, efi_success, 0x80000000},
      {{&blt, &first}, 0, efi_success, 0x80000000},  // console out, but no framebuffer
      {{&blt}, -1, efi_not_found, 0},
      {{}, -1, efi_not_found, 0},
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(n);
    FakeFirmware& f = firmware;
    for (size_t i = 0; i < c.devices.size(); ++i) {
      f.install_protocol(&handles[i], efi_graphics_output_protocol_guid, c.devices[i]);
      if (static_cast<int>(i) == c.console_at) f.install_protocol(&handles[i], efi_console_out_device_guid, &marker);
    }
    EXPECT_EQ(configure(""), c.status);
    EXPECT_EQ(frame_buffer_address(screen), c.base);
    // Without a device the zeroed record must stay untouched, as a partly filled one would
    // announce a framebuffer that isn't there.
    if (c.status != efi_success) {
      EXPECT_EQ(screen.orig_video_isVGA, 0);
      EXPECT_EQ(screen.lfb_width, 0);
    }
    // Both protocols are removed from each handle used, whether or not the console-out GUID was
    // installed there, so the next case starts with bare handles.
    for (size_t i = 0; i < c.devices.size(); ++i) {
      f.remove_protocol(&handles[i], efi_graphics_output_protocol_guid);
      f.remove_protocol(&handles[i], efi_console_out_device_guid);
    }
    expect_nothing_left();
  }
}

TEST_F(GraphicsOutput, AHandleListFailureIsReturned) {
  fake_gop gop(standard_modes());
  gop.failing_queries = {4};
  firmware.install_protocol(&handles[0], efi_graphics_output_protocol_guid, &gop);
  // The device is present and usable, so the error can come from nothing but the listing call. It
  // is returned as it stands and not turned into EFI_NOT_FOUND.
  firmware.fail_call("LocateHandleBuffer", 1, efi_out_of_resources);
  EXPECT_EQ(configure(""), efi_out_of_resources);
  EXPECT_EQ(screen.orig_video_isVGA, 0);
}

TEST_F(GraphicsOutput, EdidIsTheActiveOneElseTheDiscoveredOneAndNeverShort) {
  std::vector<uint8_t> long_edid(256);
  // The pattern gives all 256 bytes different values, so a copy from the wrong offset shows: byte
  // 0 is 0x5a, while byte 128, the first that must not be copied, is 0xda.
  for (size_t i = 0; i < long_edid.size(); ++i) long_edid[i] = static_cast<uint8_t>(i ^ 0x5a);
  std::vector<uint8_t> other(128, 0x33);
  const std::vector<uint8_t> zeros(edid_info_size, 0);
  struct Case {
    const char* name;
    // A null pointer and an empty vector are different cases. An empty active EDID is installed as
    // a protocol without data, and it must hide the discovered one and give zeros; with null the
    // discovered one is used.
    std::vector<uint8_t>* active;  // null: no active protocol
    std::vector<uint8_t>* discovered;
    std::vector<uint8_t> expected;
  };
  std::vector<uint8_t> empty, short_edid(100, 0x77);
  const Case cases[] = {
      {"active 256 bytes", &long_edid, &other, std::vector<uint8_t>(long_edid.begin(), long_edid.begin() + 128)},
      {"discovered only", nullptr, &other, other},
      {"active without data", &empty, &other, zeros},
      {"active of 100 bytes", &short_edid, &other, zeros},
      {"discovered of 100 bytes", nullptr, &short_edid, zeros},
      {"none", nullptr, nullptr, zeros},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_gop gop(standard_modes());
    gop.failing_queries = {4};
    fake_edid active(c.active ? *c.active : std::vector<uint8_t>{});
    fake_edid discovered(c.discovered ? *c.discovered : std::vector<uint8_t>{});
    firmware.install_protocol(&handles[0], efi_graphics_output_protocol_guid, &gop);
    if (c.active) firmware.install_protocol(&handles[0], efi_edid_active_protocol_guid, &active);
    if (c.discovered) firmware.install_protocol(&handles[0], efi_edid_discovered_protocol_guid, &discovered);
    ASSERT_EQ(configure(""), efi_success);
    EXPECT_EQ(std::vector<uint8_t>(edid, edid + edid_info_size), c.expected);
    firmware.remove_protocol(&handles[0], efi_graphics_output_protocol_guid);
    firmware.remove_protocol(&handles[0], efi_edid_active_protocol_guid);
    firmware.remove_protocol(&handles[0], efi_edid_discovered_protocol_guid);
  }
}

// The heading counts mode 4 but no line shows it, because its query fails and the walk skips it.
// Mode 2 is the one bit-mask mode and so the one with a depth in place of a format name.
const std::string mode_list =
    "Available graphics modes are 0-4\r\n"
    "  * = current mode\r\n"
    "  - = unusable mode\r\n"
    "Mode   0 * : Resolution 800x600-bgr\r\n"
    "Mode   1   : Resolution 1024x768-bgr\r\n"
    "Mode   2   : Resolution 1024x768-24\r\n"
    "Mode   3  -: Resolution 640x480-blt\r\n"
    "\r\n"
    "Press any key to continue (or wait 10 seconds)\r\n";

TEST_F(GraphicsOutput, TheListShowsEveryModeThenWaitsForAKeyOrTenSeconds) {
  struct Case {
    const char* name;
    bool key;
    efi_status read_status;
    bool console_input;
    std::string tail;
    std::vector<std::string> events;
  };
  const std::string unable = "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n";
  // An unreadable key ends the wait early, so a stall of 10000000 microseconds has to follow.
  // Without console input no wait takes place at all and the stall stands alone. After a plain
  // timeout there is neither a message nor a second pause.
  const Case cases[] = {
      {"no key", false, efi_success, true, "", {"wait: timer"}},
      {"a key", true, efi_success, true, "", {"wait: key"}},
      {"the key unreadable", true, efi_device_error, true, unable, {"wait: key", "stall 10000000"}},
      {"no console input", false, efi_success, false, unable, {"stall 10000000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    firmware.console.clear();
    firmware.event_log.clear();
    firmware.keys.clear();
    if (c.key) firmware.keys.push_back({0, u'y'});
    firmware.read_key_status = c.read_status;
    // The system table is shared by all cases, so the input pointer is kept and put back at the
    // end of the pass.
    efi_simple_text_input_protocol* input = firmware.system_table()->console_in;
    if (!c.console_input) firmware.system_table()->console_in = nullptr;
    fake_gop gop(standard_modes());
    gop.failing_queries = {4};
    firmware.install_protocol(&handles[0], efi_graphics_output_protocol_guid, &gop);
    // The later item wins, so "auto" has no effect; alone it would have switched to mode 1. That
    // is why no SetMode call is expected below.
    EXPECT_EQ(configure("auto,list"), efi_success);
    EXPECT_EQ(firmware.console_text(), mode_list + (c.tail.empty() ? "" : c.tail));
    EXPECT_EQ(firmware.event_log, c.events);
    EXPECT_TRUE(gop.set_mode_calls.empty());
    EXPECT_EQ(screen.lfb_width, 800);
    firmware.system_table()->console_in = input;
    firmware.remove_protocol(&handles[0], efi_graphics_output_protocol_guid);
    expect_nothing_left();
  }
}

TEST_F(GraphicsOutput, TheListsErrorLineIsLevelledTheLinesAreNot) {
  // Below every level: only the unmarked lines show.
  stub_log_level = 0;
  // With no console input the key wait fails, which leads to the error message. That message is
  // suppressed at this log level, but the ten-second stall must still happen.
  firmware.system_table()->console_in = nullptr;
  fake_gop gop(standard_modes());
  gop.failing_queries = {4};
  firmware.install_protocol(&handles[0], efi_graphics_output_protocol_guid, &gop);
  EXPECT_EQ(configure("list"), efi_success);
  EXPECT_EQ(firmware.console_text(), mode_list);
  EXPECT_EQ(firmware.stalls, std::vector<uint64_t>{10000000});
}

// Failures are planted at each service the wait uses in turn. What matters beside the status is
// that no event stays open, whichever step fails.
TEST_F(GraphicsOutput, KeyWaitAnswersEachOutcomeAndClosesItsTimer) {
  struct Case {
    const char* name;
    const char* failing;  // service to fail, or null
    bool key;
    efi_status read_status;
    efi_status expected;
  };
  const Case cases[] = {
      {"timeout", nullptr, false, efi_success, efi_timeout},
      {"key", nullptr, true, efi_success, efi_success},
      {"read fails", nullptr, true, efi_device_error, efi_device_error},
      {"no event", "CreateEvent", false, efi_success, efi_out_of_resources},
      {"no timer", "SetTimer", false, efi_success, efi_out_of_resources},
      {"no wait", "WaitForEvent", false, efi_success, efi_out_of_resources},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    firmware.clear_failures();
    firmware.calls.clear();
    if (c.failing) firmware.fail_call(c.failing, 1, efi_out_of_resources);
    firmware.keys.clear();
    if (c.key) firmware.keys.push_back({0, u'q'});
    firmware.read_key_status = c.read_status;
    firmware.timer_settings.clear();
    efi_input_key key{};
    EXPECT_EQ(wait_for_key_with_timeout(1500, &key), c.expected);
    if (c.expected == efi_success) {
      EXPECT_EQ(key.unicode_char, u'q');
    }
    // The timer setting is checked where SetTimer is expected to succeed: a failing CreateEvent
    // ends the wait before it, and in the SetTimer case the call itself fails. 1500 microseconds
    // are 15000 units of 100 ns.
    if (!c.failing || std::string(c.failing) == "WaitForEvent") {
      EXPECT_EQ(firmware.timer_settings, std::vector<uint64_t>{15000});
    }
    EXPECT_EQ(firmware.open_events(), 0u);
  }
  // A missing input is answered before any event is created, so there is nothing to close on this
  // path.
  firmware.system_table()->console_in = nullptr;
  efi_input_key key{};
  EXPECT_EQ(wait_for_key_with_timeout(1500, &key), efi_unsupported);
}

}  // namespace
