#include "support/quoting.hpp"

#include <gtest/gtest.h>

namespace malven {
namespace {

TEST(Quoted, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"/boot/efi", R"("/boot/efi")"},
      {"a \"b\" c\\d", R"("a \"b\" c\\d")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},                                   // C1 control NEL
      {"it's", R"("it's")"},                                         // single quote stays
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},  // non-ASCII text as is
      {"bad\xff\xfe", R"("bad\xFF\xFE")"},                           // bytes outside UTF-8
      {"cut\xe2\x9c", R"("cut\xE2\x9C")"},                           // a character cut short
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

// Text shown as it is: control characters escaped, nothing else; the
// second form keeps the lines of a message.
TEST(EscapedForTerminal, Table) {
  struct Case {
    std::string in;
    std::string controls;
    std::string keeping_lines;
  };
  const Case cases[] = {
      {"", "", ""},
      {R"(C:\boot\"grub")", R"(C:\boot\"grub")", R"(C:\boot\"grub")"},  // backslashes and quotes as they are
      {"\x1b[2Jx", R"(\u{1b}[2Jx)", R"(\u{1b}[2Jx)"},
      {"a\nb\r\tc", R"(a\nb\r\tc)", "a\nb\\r\\tc"},
      {std::string("nul\0x", 5), R"(nul\0x)", R"(nul\0x)"},
      {"\x7f\xc2\x9b", R"(\u{7f}\u{9b})", R"(\u{7f}\u{9b})"},  // DEL and the C1 introducer
      {"caf\xc3\xa9 \xe2\x80\xae", "caf\xc3\xa9 \xe2\x80\xae", "caf\xc3\xa9 \xe2\x80\xae"},  // not controls
      {"bad\x9b\xff", R"(bad\x9B\xFF)", R"(bad\x9B\xFF)"},                                   // bytes outside UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_for_terminal(c.in), c.controls) << c.in;
    EXPECT_EQ(escape_for_terminal_keeping_lines(c.in), c.keeping_lines) << c.in;
    // Escaped text holds no control character, so a second pass changes
    // nothing: a text escaped early is not escaped twice.
    EXPECT_EQ(escape_for_terminal(c.controls), c.controls) << c.in;
  }
}

TEST(QuotedCommand, ProgramAndEachArgumentQuoted) {
  const std::vector<std::string> args = {"-o", "x y", "--", "a\"b"};
  EXPECT_EQ(quote_command("mount", args), R"("mount" "-o" "x y" "--" "a\"b")");
  EXPECT_EQ(quote_command("true", {}), R"("true")");
}

}  // namespace
}  // namespace malven
