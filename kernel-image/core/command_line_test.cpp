/*
 * Checks the lookups, the character classes, the argument splitter and the option list matcher,
 * mostly through tables of cases run in a loop. The flag and value lookups take no line argument:
 * they read the active boot record, so a fixture or a hand-built record has to be in place before
 * each call. The splitter, space skipping and list tests pass their text directly. One test builds
 * its own memory mapping to prove where reading stops.
 */
#include "command_line.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "command_line_fixture.h"

namespace {

// expected is the one-based position of the word's first character, which leaves 0 free to mean
// that the word is absent.
struct flag_case {
  const char* line;
  const char* option;
  int expected;
};

TEST(FindCommandLineFlag, FindsTheFirstWholeWord) {
  // In "nokaslrx nokaslr" the first word runs on past the option, so the match is the word at
  // index 9 and the answer is 10.
  const flag_case cases[] = {
      {"a nokaslr b", "nokaslr", 3},
      {"nokaslr", "nokaslr", 1},
      {"quiet splash", "nokaslr", 0},
      {"nokaslrx xnokaslr nokaslr=1", "nokaslr", 0},
      {"nokaslrx nokaslr", "nokaslr", 10},
      {"nokaslr nokaslr", "nokaslr", 1},
      {"  \t\n nokaslr", "nokaslr", 6},    // control characters separate words
      {"a\x01nokaslr\x7f", "nokaslr", 0},  // 0x7f is no separator
      {"a\x1fnokaslr", "nokaslr", 3},
      {"mem_encrypt=off mem_encrypt=on", "mem_encrypt=on", 17},
      {"mem_encrypt=onx", "mem_encrypt=on", 0},
      {"", "nokaslr", 0},
      {"nokas", "nokaslr", 0},
      {"\"nokaslr\"", "nokaslr", 0},  // quotes mean nothing here
  };
  for (const auto& c : cases) {
    command_line_fixture line(c.line);
    EXPECT_EQ(find_command_line_flag(c.option), c.expected) << '"' << c.line << "\" / " << c.option;
  }
}

TEST(FindCommandLineFlag, WithoutACommandLineAnswersMinusOne) {
  command_line_fixture line(nullptr);
  EXPECT_EQ(find_command_line_flag("nokaslr"), -1);
  // Dropping the record itself must give the same -1, which stays distinct from 0, the answer for
  // a line that was read but lacks the word.
  active_boot_record = nullptr;
  EXPECT_EQ(find_command_line_flag("nokaslr"), -1);
}

// expected is the value's full length even when the buffer is too small, or -1 without a match;
// stored is what the buffer must then hold, cut to size - 1 characters plus the NUL.
struct value_case {
  const char* line;
  const char* option;
  int size;
  int expected;
  const char* stored;
};

TEST(FindCommandLineValue, TakesTheLastMatchAndReportsItsFullLength) {
  // For "acpi=offx" a size of 3 stores "of" and a NUL but still answers 4, so a caller can tell
  // that the value was cut.
  const value_case cases[] = {
      {"console=ttyS0 console=uart8250,io,0x3f8", "console", 64, 17, "uart8250,io,0x3f8"},
      {"acpi=offx", "acpi", 10, 4, "offx"},
      {"acpi=offx", "acpi", 3, 4, "of"},
      {"acpi=offx", "acpi", 1, 4, ""},
      {"acpi", "acpi", 10, -1, ""},  // a bare word is no match
      {"earlyprintk2=serial", "earlyprintk", 10, -1, ""},
      {"xearlyprintk=serial", "earlyprintk", 10, -1, ""},
      {"acpi= next", "acpi", 10, 0, ""},
      {"acpi=long acpi= ", "acpi", 10, 0, ""},  // the last match restarts the buffer
      {"acpi=a=b", "acpi", 10, 3, "a=b"},
      {"mem_encrypt=on=x", "mem_encrypt=on", 10, 1, "x"},  // an option containing "=" matches through it
      {"a=1\tb=2\nc=3", "b", 10, 1, "2"},
      {"", "acpi", 10, -1, ""},
      {"acpi=\"quoted value\"", "acpi", 32, 7, "\"quoted"},
  };
  for (const auto& c : cases) {
    command_line_fixture line(c.line);
    // The buffer is exactly as long as the size passed and starts without a NUL, so the terminator
    // that the string comparison needs has to come from the lookup.
    std::vector<char> buffer(static_cast<size_t>(c.size), '#');
    EXPECT_EQ(find_command_line_value(c.option, buffer.data(), c.size), c.expected)
        << '"' << c.line << "\" / " << c.option << " / " << c.size;
    EXPECT_STREQ(buffer.data(), c.stored) << '"' << c.line << "\" / " << c.option;
  }
}

TEST(FindCommandLineValue, WithoutACommandLineAnswersMinusOneAndEmptiesTheBuffer) {
  command_line_fixture line(nullptr);
  // Old text in the buffer shows that the lookup empties it even when it fails.
  char buffer[8] = "stale";
  EXPECT_EQ(find_command_line_value("console", buffer, sizeof buffer), -1);
  EXPECT_STREQ(buffer, "");
}

TEST(FindCommandLineValue, ASizeOfZeroStoresNothing) {
  command_line_fixture line("acpi=off");
  // With size 0 there is no room even for the NUL, so this byte must survive while the length 3 is
  // still reported.
  char canary = 'c';
  EXPECT_EQ(find_command_line_value("acpi", &canary, 0), 3);
  EXPECT_EQ(canary, 'c');
}

// A command line without a terminating NUL that fills its whole read window:
// the lookups stop at the window's end, which is followed by an unmapped
// page here, so a read beyond it would crash the test.
TEST(CommandLineLookups, NeverReadPastTheSixtyFourKilobyteWindow) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t window = 0x10000;
  // The window is counted from the address rounded down to 16, so all three starts end at base +
  // 0x10000; a start at offset 5 leaves 0xfffb readable bytes.
  for (size_t misalign : {size_t{0}, size_t{5}, size_t{15}}) {
    const size_t mapped = window + page;
    auto* base = static_cast<char*>(mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    ASSERT_EQ(mprotect(base + window, page, PROT_NONE), 0);
    memset(base, 'x', window);
    // The "=" lands on the window's last byte. The flag lookup therefore sees a longer word than
    // "nokaslr" and answers 0, while the value lookup finds a match with an empty value.
    memcpy(base + window - 9, " nokaslr=", 9);  // cut off by the window, not by a NUL

    boot_parameter_record record{};
    const uint64_t address = reinterpret_cast<uintptr_t>(base + misalign);
    // The mapping may lie above 4 GiB, so the address is split over the record's low and high
    // halves.
    record.hdr.cmd_line_ptr = static_cast<uint32_t>(address);
    record.ext_cmd_line_ptr = static_cast<uint32_t>(address >> 32);
    active_boot_record = &record;
    EXPECT_EQ(find_command_line_flag("nokaslr"), 0);
    char value[8];
    EXPECT_EQ(find_command_line_value("nokaslr", value, sizeof value), 0);
    EXPECT_EQ(find_command_line_value("absent", value, sizeof value), -1);
    // The record is local to this iteration, so the global pointer must not outlive it.
    active_boot_record = nullptr;
    munmap(base, mapped);
  }
}

TEST(CharClassTable, WhiteSpaceIsTabToCarriageReturnSpaceAndNoBreakSpace) {
  // The counter is an int because a byte could never reach 256; where char is signed, the upper
  // half also tests negative arguments.
  for (int c = 0; c < 256; ++c) {
    const bool expected = (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0;
    EXPECT_EQ(is_white_space(static_cast<char>(c)), expected) << c;
  }
  // Only letters that are hexadecimal digits carry that class as well: 'A' does, 'z' does not.
  EXPECT_EQ(char_class_table['A'], char_class_upper | char_class_hex_digit);
  EXPECT_EQ(char_class_table['z'], char_class_lower);
  EXPECT_EQ(char_class_table['7'], char_class_digit | char_class_hex_digit);
  EXPECT_EQ(char_class_table['\n'], char_class_control | char_class_white_space);
  EXPECT_EQ(char_class_table[' '], char_class_white_space | char_class_hard_space);
  EXPECT_EQ(char_class_table['!'], char_class_punctuation);
  EXPECT_EQ(char_class_table[0xe9], char_class_lower);
  EXPECT_EQ(char_class_table[0xc9], char_class_upper);
  EXPECT_EQ(char_class_table[0xd7], char_class_punctuation);
}

TEST(SkipLeadingSpace, StopsAtTheFirstOtherCharacter) {
  // The literal is split because a hexadecimal escape takes every hex digit that follows, and
  // "abc" would be read as part of it.
  char text[] =
      " \t\n\xa0"
      "abc ";
  EXPECT_EQ(skip_leading_space(text), text + 4);
  char empty[] = "  ";
  // Text made only of spaces ends the skip at its NUL.
  EXPECT_EQ(*skip_leading_space(empty), '\0');
}

struct argument_case {
  const char* line;
  const char* param;
  const char* value;  // null: no value
  const char* rest;
};

TEST(NextCommandLineArgument, SplitsNameAndValueHonouringQuotes) {
  // Quotes keep spaces inside an argument and are dropped from the result, whether they open
  // before the name or after the "=". An argument such as "name=" has an empty value, while "flag"
  // has a null one.
  const argument_case cases[] = {
      {"name=\"a b\" next", "name", "a b", "next"},
      {"\"name=a b\" next", "name", "a b", "next"},
      {"flag", "flag", nullptr, ""},
      {"flag   next", "flag", nullptr, "next"},
      {"\"quoted flag\" x", "quoted flag", nullptr, "x"},
      {"a=b=c", "a", "b=c", ""},
      {"=x y", "=x", nullptr, "y"},  // an "=" at position 0 names no value
      {"==x", "=", "x", ""},
      {"name=", "name", "", ""},
      {"name=\"", "name", "", ""},
      {"name=\"unterminated rest", "name", "unterminated rest", ""},
      {"\"", "", nullptr, ""},
      {"a\tb", "a", nullptr, "b"},
      {"k=v\n  \t next", "k", "v", "next"},
  };
  for (const auto& c : cases) {
    std::string storage(c.line);
    // The splitter takes writable text, so each literal is copied into a buffer of its own, NUL
    // included.
    std::vector<char> text(storage.begin(), storage.end());
    text.push_back('\0');
    // Both pointers start as non-null junk, so a null value passes only if the call really stores
    // it.
    char *param = reinterpret_cast<char*>(1), *value = reinterpret_cast<char*>(1);
    char* rest = next_command_line_argument(text.data(), &param, &value);
    EXPECT_STREQ(param, c.param) << c.line;
    if (c.value)
      EXPECT_STREQ(value, c.value) << c.line;
    else
      EXPECT_EQ(value, nullptr) << c.line;
    EXPECT_STREQ(rest, c.rest) << c.line;
  }
}

TEST(NextCommandLineArgument, WalksAWholeLine) {
  char text[] = "  root=/dev/sda1 ro  \"quiet\" memmap=\"1G$4G\" mem=2G";
  std::vector<std::pair<std::string, std::string>> seen;
  // Only the start of the line needs skipping here, since the returned rest already begins at the
  // next argument; an empty rest ends the loop.
  for (char* p = skip_leading_space(text); *p;) {
    char *param, *value;
    p = next_command_line_argument(p, &param, &value);
    // A std::string cannot be built from a null pointer, so a missing value is recorded as a
    // marker.
    seen.emplace_back(param, value ? value : "<none>");
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"root", "/dev/sda1"}, {"ro", "<none>"}, {"quiet", "<none>"}, {"memmap", "1G$4G"}, {"mem", "2G"}};
  EXPECT_EQ(seen, expected);
}

struct list_case {
  const char* list;
  const char* word;
  bool expected;
};

TEST(OptionListContains, MatchesWholeItemsOnly) {
  // Items are what lies between commas: "a,,b" and "a," each hold an empty item, but an empty list
  // holds no item at all, not even an empty one.
  const list_case cases[] = {
      {"nochunk,novamap", "novamap", true},
      {"nochunk,novamap", "nochunk", true},
      {"nochunk,novamap", "nova", false},
      {"nochunk,novamap", "novamapx", false},
      {"a,,b", "", true},
      {"a,b", "", false},
      {"a,", "", true},
      {"", "", false},
      {"", "a", false},
      {"debug", "debug", true},
      {"xdebug,debugx", "debug", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(option_list_contains(c.list, c.word), c.expected) << '"' << c.list << "\" / \"" << c.word << '"';
  EXPECT_FALSE(option_list_contains(nullptr, "a"));
}

}  // namespace
