// efibootmgr's listing, EFI variable contents and the product name.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "components/efi.hpp"

namespace malven::efi {
namespace {

namespace fs = std::filesystem;

// Flattens the parsed entries to "id|name" lines, so that one string comparison checks their
// number, order and contents. No entries give an empty string.
std::string entries(std::string_view listing) {
  std::string out;
  for (const BootEntry& e : parse_boot_entries(listing)) out += e.id + "|" + e.name + "\n";
  return out;
}

TEST(BootEntries, ListingLines) {
  struct Case {
    const char* what;
    std::string listing;
    std::string expected;
  };
  // The first listing mixes entries with BootCurrent, Timeout and BootOrder lines, which must
  // vanish. The others each vary one thing: line ends, a missing label, high ids, stars or the
  // place of the tab.
  const std::vector<Case> cases = {
      {"the listing's layout",
       "BootCurrent: 0001\nTimeout: 0 seconds\nBootOrder: 0001,0000\n"
       "Boot0000* Sample OS\tHD(1,GPT,x,0x800,0x8000)/File(\\EFI\\a\\shimx64.efi)\n"
       "Boot0001* Other\tPciRoot(0x0)\n",
       "0000|Sample OS\n0001|Other\n"},
      {"carriage returns and no tab", "Boot0002  spaced label  \r\nBoot0003 inactive\r\n",
       "0002|spaced label\n0003|inactive\n"},
      {"no blank before the tab: no label", "Boot0002\tHD(1)\nBoot0004*\n", ""},
      {"1000 and above are never taken", "Boot1000* Sample OS\tx\nBootFFFF* Sample OS\tx\nBootA000* Sample OS\n", ""},
      {"several stars", "Boot0005** Name\n", "0005|Name\n"},
      {"the tab ends the label", "Boot0006* Name with\ttab Sample OS\n", "0006|Name with\n"},
      {"Boot alone", "Boot\nBoot0\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(entries(c.listing), c.expected) << c.what;
}

// The quotes inside the name must come out escaped, so that the printed form stays unambiguous.
TEST(BootEntries, DebugForm) {
  EXPECT_EQ((BootEntry{"0003", "Sample \"OS\""}).debug(), R"(BootEntry { id: "0003", name: "Sample \"OS\"" })");
}

TEST(BootEntries, LowerCase) {
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  // The sigma cases need the whole word as context: the same capital becomes U+03C2 at the end of
  // a word and U+03C3 elsewhere. The case with stray bytes is split into two literals so that the
  // "B" is not read as part of the hex escape.
  const std::vector<Case> cases = {
      {"ASCII", "Sample OS", "sample os"},
      {"a capital digraph", "\u01C4 OS", "\u01C6 os"},
      {"a titlecase digraph", "\u01C5 OS", "\u01C6 os"},
      {"a capital with tonos", "\u0386 OS", "\u03AC os"},
      {"longer in lower case: a dotted capital I", "\u0130 OS", "i\u0307 os"},
      {"a capital sigma ending a word", "\u039F\u0394\u039F\u03A3 OS", "\u03BF\u03B4\u03BF\u03C2 os"},
      {"a capital sigma inside a word", "\u03A3\u039F", "\u03C3\u03BF"},
      {"outside the Basic Multilingual Plane", "\U00010400", "\U00010428"},
      {"bytes that are not UTF-8 kept",
       "A\xff\xc3"
       "B",
       "a\xff\xc3"
       "b"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(lowercase(c.text), c.expected) << c.what;
}

// Builds a variable's contents as efivarfs gives them: four attribute bytes, then `text` in
// little-endian UTF-16, with a terminating NUL if `nul` is set.
std::string utf16_var(std::u16string text, bool nul) {
  // The length is given because the literal holds NUL bytes; without it the string would end after
  // the first byte.
  std::string bytes("\x07\x00\x00\x00", 4);
  if (nul) text.push_back(0);
  for (char16_t u : text) {
    bytes.push_back(static_cast<char>(u & 0xff));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

TEST(EfiVariables, Utf16Text) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> expected;
  };
  // Three bytes must give no value and four an empty one, two results that the optional keeps
  // apart. The text with a NUL inside is built with its length, 5, or it would already stop at
  // "ab" here.
  const std::vector<Case> cases = {
      {"3 bytes", std::string("\x07\x00\x00", 3), std::nullopt},
      {"4 bytes", std::string("\x07\x00\x00\x00", 4), ""},
      {"with the terminator", utf16_var(u"systemd-boot 254", true), "systemd-boot 254"},
      {"without one", utf16_var(u"systemd-boot 254", false), "systemd-boot 254"},
      {"an odd last byte is ignored", utf16_var(u"ab", false) + "c", "ab"},
      {"a NUL before the last ends the text", utf16_var(std::u16string(u"ab\0cd", 5), true), "ab"},
      {"an unpaired surrogate", utf16_var(std::u16string(1, char16_t(0xD800)) + u"x", true), "\xEF\xBF\xBDx"},
      {"a pair", utf16_var(u"\U0001F600", true), "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_efi_var_utf16(c.bytes), c.expected) << c.what;
}

// etc/system-release is a link to the distribution's release file on real
// systems: followed, within the root. What it leads to must be a regular
// file: a FIFO or a device would hold the reader for ever.
TEST(ProductName, SystemReleaseOnlyAsARegularFile) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& root)> prepare;
    std::string expected;  // the name, or the error
  };
  const std::vector<Case> cases = {
      {"a link to the distribution's file",
       [](const fs::path& r) {
         // The stream is a temporary, closed at the end of the statement, so the text is in the
         // file before it is read.
         std::ofstream(r / "etc/sample-release") << "Sample OS release 41 (Forty One)\n";
         // The target is relative and resolves beside the link, inside the temporary root.
         fs::create_symlink("sample-release", r / "etc/system-release");
       },
       "Sample OS"},
      {"a FIFO", [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "etc/system-release").c_str(), 0644), 0); },
       "Get product name: \"etc/system-release\" is a FIFO, not a regular file"},
      {"a link to a device",
       [](const fs::path& r) {
         // Device 1,5 is Linux's zero device, whose reads never reach an end. Making the node
         // needs the privilege for mknod; without it the assertion fails and shows the reason.
         ASSERT_EQ(::mknod((r / "etc/zero").c_str(), S_IFCHR | 0644, makedev(1, 5)), 0) << std::strerror(errno);
         fs::create_symlink("zero", r / "etc/system-release");
       },
       "Get product name: \"etc/system-release\" is a character device, not a regular file"},
  };
  for (const Case& c : cases) {
    // mkdtemp replaces the X's in place, so `templ` must be writable and holds the real path
    // afterwards.
    std::string templ = (fs::temp_directory_path() / "product-name.XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(templ.data()));
    fs::create_directories(templ + "/etc");
    // A failed ASSERT in `prepare` leaves only that lambda, so the rest of this round still runs
    // and the directory is removed.
    c.prepare(templ);
    std::string got;
    try {
      got = get_product_name(Dir::open_ambient_dir(templ));
    } catch (const Error& e) {
      // The full error text, context included, stands in for the name, so one comparison serves
      // both outcomes.
      got = e.full();
    }
    EXPECT_EQ(got, c.expected) << c.what;
    fs::remove_all(templ);
  }
}

TEST(ProductName, FromSystemRelease) {
  struct Case {
    std::string release;
    std::string expected;
  };
  // "Sample prerelease OS release 2" pins that the cut is made at the first "release", even inside
  // a word. "release 2" leaves an empty name, which get_product_name returns without an error.
  const std::vector<Case> cases = {
      {"Sample OS Server release 10.1 (Name)\n", "Sample OS Server"},
      {"Sample OS Server\n", "Sample OS Server"},
      {"Sample prerelease OS release 2\n", "Sample pre"},
      {"release 2\n", ""},
  };
  for (const Case& c : cases) {
    std::string templ = (fs::temp_directory_path() / "product-name.XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(templ.data()));
    fs::create_directories(templ + "/etc");
    std::ofstream(templ + "/etc/system-release") << c.release;
    EXPECT_EQ(get_product_name(Dir::open_ambient_dir(templ)), c.expected) << c.release;
    fs::remove_all(templ);
  }
}

}  // namespace
}  // namespace malven::efi
