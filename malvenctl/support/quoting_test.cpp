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

// A tool's output keeps the line feeds between its lines; a text it was
// given and repeats (a file name with a line feed in it) is escaped whole,
// so it cannot start a line of its own, also where the output's tail
// begins inside it.
TEST(EscapedToolOutput, Table) {
  const std::string forged = ".btmp.x\nerror: forged\x1b[2J";
  struct Case {
    const char* what;
    std::string in;
    std::vector<std::string> echoed;
    std::string out;
  };
  const Case cases[] = {
      {"lines kept, controls escaped", "one\x1b[2J\r\ntwo\n", {}, "one\\u{1b}[2J\\r\ntwo\n"},
      {"an echoed name escaped whole",
       "error: file /b/" + forged + " is not owned\nnext\n",
       {"/b/" + forged},
       "error: file /b/.btmp.x\\nerror: forged\\u{1b}[2J is not owned\nnext\n"},
      {"twice, and an argument without controls as it is",
       "a " + forged + "\nb " + forged,
       {"plain", forged},
       "a .btmp.x\\nerror: forged\\u{1b}[2J\nb .btmp.x\\nerror: forged\\u{1b}[2J"},
      {"the longer of two echoed texts wins",
       "x/" + forged + "\n",
       {forged, "x/" + forged},
       "x/.btmp.x\\nerror: forged\\u{1b}[2J\n"},
      {"a tail that begins inside an echoed text",
       "x\nerror: forged: not found\nlast\n",
       {"/dev/x\nerror: forged"},
       "x\\nerror: forged: not found\nlast\n"},
      {"bytes outside UTF-8", "bad\xff\n", {}, "bad\\xFF\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_tool_output(c.in, c.echoed), c.out) << c.what;
}

TEST(QuotedCommand, ProgramAndEachArgumentQuoted) {
  const std::vector<std::string> args = {"-o", "x y", "--", "a\"b"};
  EXPECT_EQ(quote_command("mount", args), R"("mount" "-o" "x y" "--" "a\"b")");
  EXPECT_EQ(quote_command("true", {}), R"("true")");
}

}  // namespace
}  // namespace malven
