// Fixed-seed random command lines against the lookups, the argument
// splitter, option lists and number parsers. Every text lives in an
// allocation of exactly its size, so the sanitizer tree catches any read or
// write beyond it; the lookups are also checked against a plain model.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "command_line.h"
#include "command_line_fixture.h"
#include "number_parsing.h"

namespace {

std::string random_text(std::mt19937_64& rng, size_t max_length) {
  // Whole option names make matches likely, and the repeated "=" and " " come up more often than
  // the rest. The bytes 0x01, 0x7f, 0xa0 and 0xff probe the edges of the separator and white space
  // rules.
  static const char* pieces[] = {"nokaslr", "console", "earlyprintk", "mem",      "=",    "=",    ",",  "\"", " ", " ",
                                 "\t",      "\n",      "\x01",        "\x7f",     "\xa0", "\xff", "0x", "1f", "G", "-",
                                 "+",       "serial",  "ttyS1",       "uart,io,", "a",    "b",    "--"};
  std::string text;
  // Just a lower bound: pieces are added whole, so the text can run past max_length by part of the
  // last one.
  const size_t length = rng() % (max_length + 1);
  while (text.size() < length) text += pieces[rng() % (sizeof pieces / sizeof *pieces)];
  return text;
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    if (static_cast<unsigned char>(c) <= ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  // The last word has no separator behind it, so the loop alone would lose it.
  if (!word.empty()) words.push_back(word);
  return words;
}

// Walks the line by index instead of using words_of, because the result is a position. An empty
// option never matches, and neither does one that contains a separator.
int model_flag(const std::string& line, const std::string& option) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && static_cast<unsigned char>(line[i]) <= ' ') ++i;
    size_t start = i;
    while (i < line.size() && static_cast<unsigned char>(line[i]) > ' ') ++i;
    if (i > start && line.compare(start, i - start, option) == 0 && i - start == option.size())
      return static_cast<int>(start + 1);
  }
  return 0;
}

// Later matches overwrite earlier ones, as in the lookup: "a=1 a=22" yields "22" and 2. The size
// test comes first so that w[option.size()] is a real character of the word. An empty option
// matches a word that begins with "=".
int model_value(const std::string& line, const std::string& option, std::string* value) {
  int length = -1;
  for (const std::string& w : words_of(line)) {
    if (w.size() > option.size() && w.compare(0, option.size(), option) == 0 && w[option.size()] == '=') {
      *value = w.substr(option.size() + 1);
      length = static_cast<int>(value->size());
    }
  }
  return length;
}

TEST(CommandLineFuzz, LookupsMatchAWordModel) {
  std::mt19937_64 rng(0x6b65726e656cull);
  for (int round = 0; round < 20000; ++round) {
    std::string line = random_text(rng, 200);
    line.erase(std::find(line.begin(), line.end(), '\0'), line.end());
    command_line_fixture fixture(line.c_str());

    std::string option;
    // About a third of the options are cut from the line itself, so that hits and near misses
    // occur often. Such a cut may span a separator, and then both sides must report no match.
    if (rng() % 3 == 0 && !line.empty()) {
      size_t at = rng() % line.size();
      option = line.substr(at, 1 + rng() % 8);
    } else {
      option = random_text(rng, 12);
    }
    ASSERT_EQ(find_command_line_flag(option.c_str()), model_flag(line, option)) << line << " / " << option;

    const int size = static_cast<int>(rng() % 40);
    // For size 0 one byte is allocated but 0 is still passed, so the lookup gets a valid pointer
    // that it must not write to.
    auto buffer = std::make_unique<char[]>(static_cast<size_t>(size) + (size == 0));
    std::string expected;
    const int length = find_command_line_value(option.c_str(), buffer.get(), size);
    ASSERT_EQ(length, model_value(line, option, &expected)) << line << " / " << option;
    if (size > 0) {
      // One byte goes to the NUL, so a value of 10 characters in a buffer of 4 must leave its
      // first 3, while length above still reports 10.
      const size_t kept = std::min(expected.size(), static_cast<size_t>(size - 1));
      ASSERT_EQ(std::string(buffer.get()), expected.substr(0, kept)) << line << " / " << option;
    }
  }
}

TEST(CommandLineFuzz, ArgumentSplittingAlwaysAdvancesInsideTheText) {
  std::mt19937_64 rng(0x617267ull);
  for (int round = 0; round < 20000; ++round) {
    std::string text = random_text(rng, 200);
    text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
    const size_t size = text.size() + 1;
    auto buffer = std::make_unique<char[]>(size);
    memcpy(buffer.get(), text.c_str(), size);
    char *const begin = buffer.get(), *const end = begin + size;

    int steps = 0;
    // The loop has the shape a caller needs: skip leading space once, then go on from each
    // returned pointer until it stands on the NUL.
    for (char* p = skip_leading_space(begin); *p;) {
      char *param = nullptr, *value = nullptr;
      char* next = next_command_line_argument(p, &param, &value);
      // The text at p is not empty, so at least one byte must be used up; without progress a
      // caller's loop would never end.
      ASSERT_GT(next, p) << text;
      // The furthest valid result is the terminating NUL at end - 1.
      ASSERT_LT(next, end);
      ASSERT_TRUE(param >= begin && param < end);
      ASSERT_TRUE(value == nullptr || (value >= begin && value < end));
      p = next;
      ASSERT_LE(++steps, static_cast<int>(size)) << text;
    }
  }
}

TEST(CommandLineFuzz, OptionListsMatchWholeItems) {
  std::mt19937_64 rng(0x6c697374ull);
  static const char* items[] = {"", "a", "ab", "nochunk", "novamap", "nova", "debug", "x"};
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::string> list_items;
    std::string list;
    // Counts down to 0 inclusive, which gives one to five items.
    for (int i = static_cast<int>(rng() % 5); i >= 0; --i) {
      list_items.push_back(items[rng() % 8]);
      // The item count tells the first item from a later one that follows an empty first: "" and
      // then "a" must become ",a", although list is still empty at that point.
      list += (list.empty() && list_items.size() == 1 ? "" : ",") + list_items.back();
    }
    const std::string word = items[rng() % 8];
    // A single empty item produces an empty text, which option_list_contains treats as no list, so
    // the model must say false there even for the empty word.
    const bool expected = !list.empty() && std::find(list_items.begin(), list_items.end(), word) != list_items.end();
    auto exact = std::make_unique<char[]>(list.size() + 1);
    memcpy(exact.get(), list.c_str(), list.size() + 1);
    ASSERT_EQ(option_list_contains(exact.get(), word.c_str()), expected) << '"' << list << "\" / " << word;
  }
}

TEST(CommandLineFuzz, NumberParsersStayInsideTheirText) {
  std::mt19937_64 rng(0x6e756dull);
  for (int round = 0; round < 20000; ++round) {
    std::string text = random_text(rng, 40);
    static const char digits[] = "0123456789abcdefxX+-\nKMGTPE";
    for (int i = static_cast<int>(rng() % 24); i > 0; --i)
      text.insert(rng() % (text.size() + 1), 1, digits[rng() % 28]);
    // The digits array has 27 characters and a NUL, and index 27 picks the NUL, so one can land
    // inside the text. Cutting there makes text.size() agree with what the parsers see.
    text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
    auto exact = std::make_unique<char[]>(text.size() + 1);
    memcpy(exact.get(), text.c_str(), text.size() + 1);
    const char *begin = exact.get(), *end = begin + text.size();
    const unsigned base = (unsigned[]){0, 8, 10, 16}[rng() % 4];

    const char* stop = nullptr;
    parse_unsigned_auto_base(begin, &stop, base);
    // Stopping on the NUL itself is allowed, hence <= end; this is the normal case when the whole
    // text is a number.
    ASSERT_TRUE(stop >= begin && stop <= end) << text;
    parse_signed_auto_base(begin, &stop, base);
    ASSERT_TRUE(stop >= begin && stop <= end) << text;
    parse_size_with_suffix(begin, &stop);
    ASSERT_TRUE(stop >= begin && stop <= end) << text;
    uint64_t value = 0;
    const int result = parse_u64_strict(begin, base, &value);
    // Just the kind of result is checked: success or one of the two error codes, whatever the text
    // holds.
    ASSERT_TRUE(result == 0 || result == error_invalid || result == error_out_of_range) << text;
  }
}

}  // namespace
