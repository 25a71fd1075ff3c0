// stub_print and the UTF-8 to UTF-16 console conversion, on the fake
// firmware's console.
#include "stub_console.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_firmware.h"
#include "stub_firmware.h"
#include "stub_test_harness.h"

namespace {

// Gives each test a fake firmware whose console records what is written, both as one text and as
// separate writes.
class StubConsole : public testing::Test {
 protected:
  void SetUp() override {
    // LevelsFilterAndPrefix ends with stub_log_level at 0, which would filter out the errors other
    // tests print, so the reset has to restore the level.
    reset_stub_and_fake_hardware();
    stub_firmware.system_table = firmware.system_table();
  }
  FakeFirmware firmware;
};

TEST_F(StubConsole, LevelsFilterAndPrefix) {
  struct Case {
    const char* name;
    int32_t log_level;
    const char* format;
    std::string shown;  // "" when filtered out
  };
  // A message is shown when its level is below the log level: with quiet (4) a warning, level 4,
  // is dropped and an error, level 3, passes. Unmarked text and continuations skip that check. A
  // marker followed by 8 is neither a level nor a continuation, so both bytes stay in the output.
  const Case cases[] = {
      {"error at the default level", 5, STUB_ERROR "ERROR: a\n", "EFI stub: ERROR: a\r\n"},
      {"warning at the default level", 5, STUB_WARNING "WARNING: b\n", "EFI stub: WARNING: b\r\n"},
      {"level 5 at the default level", 5,
       "\001"
       "5c\n",
       ""},
      {"information at the default level", 5, STUB_INFO "c\n", ""},
      {"information with debug", 10, STUB_INFO "c\n", "EFI stub: c\r\n"},
      {"debug with debug", 10, STUB_DEBUG "DEBUG: d\n", "EFI stub: DEBUG: d\r\n"},
      {"warning with quiet", 4, STUB_WARNING "WARNING: b\n", ""},
      {"error with quiet", 4, STUB_ERROR "ERROR: a\n", "EFI stub: ERROR: a\r\n"},
      {"unmarked with quiet", 4, "plain\n", "plain\r\n"},
      {"unmarked at level 0", 0, "plain\n", "plain\r\n"},
      {"continuation with quiet", 4, STUB_CONTINUATION "more\n", "more\r\n"},
      {"marker with level 8 is no level", 0,
       "\001"
       "8x",
       "\001"
       "8x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake console accumulates text, so it is emptied before each case.
    firmware.console.clear();
    stub_log_level = c.log_level;
    const int result = stub_print(c.format);
    EXPECT_EQ(firmware.console_text(), c.shown);
    // An empty expectation stands for a filtered message, for which stub_print returns 0 before it
    // formats anything.
    if (c.shown.empty())
      EXPECT_EQ(result, 0);
    else
      EXPECT_GT(result, 0);
  }
}

TEST_F(StubConsole, FormatsItsArguments) {
  // The 49 counts the formatted text with its line feed: 32 characters up to and including 0x, 16
  // digits and the line feed. The level marker is skipped before formatting.
  EXPECT_EQ(stub_print(STUB_ERROR "ERROR: Failed to load initrd: 0x%lx\n", 0x800000000000000eul), 49)
      << "the prefix is not counted";
  EXPECT_EQ(firmware.console_text(), "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\r\n");
}

TEST_F(StubConsole, LongMessagesAreCut) {
  // The buffer has 256 bytes including the NUL, so 255 of the 300 characters survive and the
  // notice follows them directly.
  const std::string text(300, 'x');
  EXPECT_EQ(stub_print("%s", text.c_str()), -1);
  EXPECT_EQ(firmware.console_text(), std::string(255, 'x') + "[Message truncated]\r\n");

  firmware.console.clear();
  // The longest message that fits whole: 255 is not above the limit, so no notice is added.
  const std::string fits(255, 'y');
  EXPECT_EQ(stub_print("%s", fits.c_str()), 255);
  EXPECT_EQ(firmware.console_text(), fits);
}

TEST_F(StubConsole, Utf8BecomesUtf16) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string units;
  };
  // An invalid sequence gives up only its first byte and decoding resumes at the next, so the
  // overlong pair c0 80 shows as two characters. The valid four-byte case decodes to 0x1f600; less
  // 0x10000 that is 0xf600, whose upper bits give d83d and whose low ten bits give de00.
  const Case cases[] = {
      {"line feed", "a\nb", u"a\r\nb"},
      {"two-byte character", "\xc3\xa9", u"\u00e9"},
      {"three-byte character", "\xe2\x82\xac", u"\u20ac"},
      {"lone lead byte", "\xe9x", u"\u00e9x"},
      {"four-byte character", "\xf0\x9f\x98\x80", u"\xd83d\xde00"},
      {"overlong NUL", "\xc0\x80", u"\u00c0\u0080"},
      {"overlong three bytes", "\xe0\x80\xaf", u"\u00e0\u0080\u00af"},
      {"encoded surrogate", "\xed\xa0\x80", u"\u00ed\u00a0\u0080"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},
      {"five leading ones", "\xf8\x88", u"\u00f8\u0088"},
      {"sequence cut by the end", "a\xe2\x82", u"a\u00e2\u0082"},
      {"stray continuation",
       "\x80"
       "z",
       u"\u0080z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    firmware.console.clear();
    console_puts_utf8(c.bytes.c_str());
    EXPECT_EQ(firmware.console, c.units);
  }
}

TEST_F(StubConsole, WritesInChunksThatAlwaysFit) {
  // A chunk is written once 126 units are pending, which leaves space for a two-unit character and
  // the NUL; 300 units split into 126, 126 and 48.
  console_puts_utf8(std::string(300, 'a').c_str());
  ASSERT_EQ(firmware.console_writes.size(), 3u);
  EXPECT_EQ(firmware.console_writes[0].size(), 126u);
  EXPECT_EQ(firmware.console_writes[1].size(), 126u);
  EXPECT_EQ(firmware.console_writes[2].size(), 48u);

  // 125 units pending, then a character of two units (or a line feed with
  // its carriage return): the chunk holds 127 units and its NUL.
  for (const char* tail : {"\xf0\x9f\x98\x80", "\n"}) {
    SCOPED_TRACE(tail);
    firmware.console_writes.clear();
    console_puts_utf8((std::string(125, 'b') + tail + "c").c_str());
    ASSERT_EQ(firmware.console_writes.size(), 2u);
    // 125 units are one short of the point where a chunk is written, so the pair still joins this
    // chunk, and only the final c goes into the next.
    EXPECT_EQ(firmware.console_writes[0].size(), 127u);
    EXPECT_EQ(firmware.console_writes[1], u"c");
  }
}

TEST_F(StubConsole, NothingReachesTheFirmwareAfterExitBootServices) {
  // The flag is checked where text is handed to the firmware, so stub_print still formats the
  // message and only the console call is left out.
  stub_firmware.exit_boot_services_called = true;
  stub_print(STUB_ERROR "ERROR: too late\n");
  EXPECT_TRUE(firmware.console.empty());
}

}  // namespace
