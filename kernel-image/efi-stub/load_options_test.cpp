// Load options to the command line: every buffer the firmware hands over
// sits right before a page the process cannot read, so a read one byte too
// far ends the test.
#include "load_options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "stub_firmware.h"
#include "stub_test_harness.h"

namespace {

// Each test gets its own FakeFirmware, while stub_firmware is global and outlives it, so SetUp
// must point the global at the new system table before anything is converted.
class LoadOptions : public testing::Test {
 protected:
  void SetUp() override {
    reset_stub_and_fake_hardware();
    stub_firmware.system_table = firmware.system_table();
  }

  // The command line made from bytes; the pool buffer is checked for its
  // size (length + 1) and given back.
  std::string convert(const std::vector<uint8_t>& bytes) {
    // The buffer has to stay alive until the conversion has read it, so the line is made and taken
    // within this same scope.
    guarded_bytes options(bytes);
    firmware.set_load_options(options.data(), options.size());
    return take(convert_load_options_to_cmdline(&firmware.loaded_image()));
  }

  // Takes ownership of line. A null line becomes a text that no case expects, so a failed
  // allocation shows up as a mismatch and not as a crash. The size check ties the converter's two
  // passes together: the buffer is sized by command_line_length, the text by what the formatter
  // wrote, and any disagreement between them fails here.
  std::string take(char* line) {
    if (!line) return "(none)";
    std::string text(line);
    auto it = firmware.pool.find(line);
    EXPECT_NE(it, firmware.pool.end());
    // EXPECT_NE lets the test go on after a failure, so the end iterator must still be kept from
    // being dereferenced.
    if (it != firmware.pool.end()) {
      EXPECT_EQ(it->second.size, text.size() + 1);
      EXPECT_EQ(it->second.type, efi_loader_data);
    }
    firmware.system_table()->boot_services->free_pool(line);
    return text;
  }

  FakeFirmware firmware;
};

TEST_F(LoadOptions, ConvertsUtf16ToTheCommandLine) {
  struct Case {
    const char* name;
    std::vector<uint8_t> options;
    std::string line;
  };
  // Five bytes: size / 2 gives two units, and the fifth byte is never looked at.
  std::vector<uint8_t> odd = utf16_bytes(u"ab", false);
  odd.push_back('c');
  // The surrogate cases pin the length count to the formatter's output: a pair counts 3 + 1 = 4
  // bytes, and an unpaired half counts 3, the size of the replacement character EF BF BD. Only a
  // high half in the very last unit is dropped, which is why that case has no NUL after it. The
  // literal before "b" is split because the hex escape would otherwise swallow the b.
  const Case cases[] = {
      {"no options", {}, ""},
      {"terminated text", utf16_bytes(u"quiet splash"), "quiet splash"},
      {"text filling the buffer without a NUL", utf16_bytes(u"root=/dev/vda1 ro", false), "root=/dev/vda1 ro"},
      {"a line feed ends the line", utf16_bytes(u"a b\nc d"), "a b"},
      {"an odd last byte is no unit", odd, "ab"},
      {"Latin-1 character", utf16_bytes(u"x=\u00e9"), "x=\xc3\xa9"},
      {"UTF-8 bytes passed one unit each", utf16_bytes(u"x=\u00c3\u00a9"), "x=\xc3\x83\xc2\xa9"},
      {"three-byte character", utf16_bytes(u"\u20ac"), "\xe2\x82\xac"},
      {"surrogate pair", utf16_bytes(u"\U0001f600 x"), "\xf0\x9f\x98\x80 x"},
      {"unpaired high surrogate", utf16_bytes(std::u16string(u"a") + char16_t(0xd83d) + u"b"),
       "a\xef\xbf\xbd"
       "b"},
      {"unpaired low surrogate", utf16_bytes(std::u16string(u"a") + char16_t(0xde00)), "a\xef\xbf\xbd"},
      {"high surrogate as the last unit", utf16_bytes(std::u16string(u"ab") + char16_t(0xd83d), false), "ab"},
      {"quotes stay", utf16_bytes(u"a=\"b c\" d"), "a=\"b c\" d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert(c.options), c.line);
  }
  EXPECT_EQ(firmware.console_text(), "");
  EXPECT_TRUE(firmware.ledger_errors.empty());
}

TEST_F(LoadOptions, AbsentOptionsAreEmptyWhateverTheirSize) {
  // The null address turns the size into 0 before it is used, so the result is a one-byte buffer
  // holding just the NUL.
  firmware.set_load_options(nullptr, 100);
  EXPECT_EQ(take(convert_load_options_to_cmdline(&firmware.loaded_image())), "");
}

// The cut is the byte count before the last blank seen outside quotes once the count passes 2047.
// With a blank at every index ending in 9, the last one before the overflow is at 2039. With no
// blank the cut stays 0 and the whole line is lost. In the pair case 2000 + 1 + 44 = 2045 bytes
// fit, the pair makes 2049, and the line falls back to the blank at 2000.
TEST_F(LoadOptions, LongLinesAreCutAtABlankOutsideQuotes) {
  std::u16string tens;
  for (int i = 0; i < 300; ++i) tens += u"aaaaaaaaa ";
  std::u16string quoted = u"aaa \"" + std::u16string(2030, u'x') + u" " + std::u16string(100, u'x') + u"\"";
  std::u16string pair_at_limit =
      std::u16string(2000, u'p') + u" " + std::u16string(44, u'q') + u"\U0001f600" + u" tail";
  struct Case {
    const char* name;
    std::u16string text;
    size_t length;
  };
  const Case cases[] = {
      {"blanks every ten characters", tens, 2039},
      {"no blank at all", std::u16string(3000, u'z'), 0},
      {"the blank inside quotes is no cut point", quoted, 3},
      {"a four-byte character across the limit", pair_at_limit, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    firmware.console.clear();
    const std::string line = convert(utf16_bytes(c.text));
    EXPECT_EQ(line.size(), c.length);
    std::string expected_text;
    // The kept part of each text is plain ASCII, so one unit is one byte and a cast is enough.
    for (size_t i = 0; i < c.length; ++i) expected_text.push_back(static_cast<char>(c.text[i]));
    EXPECT_EQ(line, expected_text);
    EXPECT_EQ(firmware.console_text(),
              "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(c.length) + " bytes\r\n");
  }

  firmware.console.clear();
  EXPECT_EQ(convert(utf16_bytes(std::u16string(2047, u'k'))).size(), 2047u) << "2047 bytes still fit";
  EXPECT_EQ(firmware.console_text(), "");
}

TEST_F(LoadOptions, PoolExhaustionGivesNoLine) {
  guarded_bytes options(utf16_bytes(u"quiet"));
  firmware.set_load_options(options.data(), options.size());
  firmware.fail_call("AllocatePool", 1, efi_out_of_resources);
  // The null comes from the failed allocation of the line's buffer, before any formatting.
  EXPECT_EQ(convert_load_options_to_cmdline(&firmware.loaded_image()), nullptr);
  EXPECT_TRUE(firmware.pool.empty());
}

// An EFI_LOAD_OPTION as a boot manager stores it: attributes, path-list
// length, description, device path, optional data.
struct load_option_layout {
  uint32_t attributes = 0x00000001;
  std::u16string description = u"Tevra";
  bool description_nul = true;
  // A node is type, subtype and a 16-bit length, low byte first, that includes this 4-byte header:
  // 8 + 4 = 12 bytes here. Tests patch it by index: 2 is the first node's length, 8 and 9 the end
  // node's type and subtype.
  std::vector<uint8_t> path = {4,    4,    8, 0, 'a', 0, 0, 0,  // a file-path node
                               0x7f, 0xff, 4, 0};               // end of the entire path
  // Changes only the stored length, never the nodes, so that the two can disagree.
  int path_length_adjust = 0;
  std::vector<uint8_t> optional = utf16_bytes(u"a b c", false);  // 10 bytes

  // The defaults give 6 + 12 + 12 + 10 = 40 bytes, with the optional data at offset 30.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b(6);
    std::memcpy(b.data(), &attributes, 4);
    const uint16_t length = static_cast<uint16_t>(path.size() + path_length_adjust);
    std::memcpy(b.data() + 4, &length, 2);
    std::vector<uint8_t> d = utf16_bytes(description, description_nul);
    b.insert(b.end(), d.begin(), d.end());
    b.insert(b.end(), path.begin(), path.end());
    b.insert(b.end(), optional.begin(), optional.end());
    return b;
  }
};

TEST_F(LoadOptions, AWholeBootOptionGivesItsOptionalData) {
  const std::string warnings =
      "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
      "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";
  load_option_layout option;
  EXPECT_EQ(convert(option.bytes()), "a b c");
  EXPECT_EQ(firmware.console_text(), warnings);

  firmware.console.clear();
  option.attributes = 0x00000100;  // a category bit
  EXPECT_EQ(convert(option.bytes()), "a b c");
  EXPECT_EQ(firmware.console_text(), "") << "the warnings come once per run";

  // The path now ends exactly at the buffer's end, so the options become null with size 0.
  option.optional.clear();
  EXPECT_EQ(convert(option.bytes()), "") << "no optional data: no options";

  option.path[8] = 0xff;  // end node of the other type
  option.optional = utf16_bytes(u"x", false);
  EXPECT_EQ(convert(option.bytes()), "x");
}

TEST_F(LoadOptions, AnythingElseIsTakenAsText) {
  struct Case {
    const char* name;
    load_option_layout layout;
  };
  std::vector<Case> cases;
  // Each case starts from a valid layout and spoils one property, so the refusal can be traced to
  // a single check.
  auto add = [&cases](const char* name, auto edit) {
    load_option_layout l;
    edit(l);
    cases.push_back({name, l});
  };
  add("attribute outside the known bits", [](load_option_layout& l) { l.attributes = 0x00000002; });
  add("description without its NUL", [](load_option_layout& l) {
    l.description_nul = false;
    l.path.clear();
    l.optional.clear();
  });
  add("node shorter than its header", [](load_option_layout& l) { l.path[2] = 3; });
  add("node longer than the buffer", [](load_option_layout& l) {
    l.path[2] = 0xff;
    l.optional.clear();
  });
  add("path without its end", [](load_option_layout& l) {
    l.path.resize(8);
    l.optional.clear();
  });
  // The header says 14 while the nodes walked add up to 12.
  add("path length that does not match", [](load_option_layout& l) { l.path_length_adjust = 2; });
  // The walk goes on into the optional data, where "a b c" reads as a node of length 0x20, more
  // than the 10 bytes left.
  add("end node of another subtype", [](load_option_layout& l) { l.path[9] = 0x01; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = c.layout.bytes();
    const void* options;
    uint32_t size;
    guarded_bytes guarded(bytes);
    options = guarded.data();
    size = guarded.size();
    skip_load_option_descriptor(&options, &size);
    // The address itself is compared, since a refused descriptor must leave both arguments
    // untouched.
    EXPECT_EQ(options, guarded.data());
    EXPECT_EQ(size, bytes.size());
  }
  EXPECT_EQ(firmware.console_text(), "");

  // Fewer than 6 bytes, or no buffer at all.
  for (uint32_t n : {0u, 5u}) {
    guarded_bytes small(std::vector<uint8_t>(n, 0));
    const void* options = small.data();
    uint32_t size = n;
    skip_load_option_descriptor(&options, &size);
    EXPECT_EQ(size, n);
  }
  const void* none = nullptr;
  uint32_t size = 40;
  skip_load_option_descriptor(&none, &size);
  EXPECT_EQ(size, 40u);
}

}  // namespace
