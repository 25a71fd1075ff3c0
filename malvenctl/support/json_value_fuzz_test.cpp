// Fixed-seed mutation runs over the readers of outside input (state file,
// update metadata, tool output): whatever the bytes, a reader either gives
// a value or throws malven::Error, and never reads out of bounds (the
// sanitizer tree checks that).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/json_value.hpp"
#include "support/quoting.hpp"
#include "support/timestamp.hpp"
#include "support/utf8.hpp"

namespace malven {
namespace {

// The three seeds cover different shapes: nested records with nulls, numbers and escapes in
// arrays, then deep nesting, an empty key, an integer one past 64 bits and a negative zero.
const std::vector<std::string> kSeeds = {
    R"({"installed":{"EFI":{"meta":{"timestamp":"2020-01-01T00:00:00.5+02:00","version":"grub2-1:2.06-1,shim-15.8-1","versions":[{"name":"grub2","rpm_evr":"1:2.06-1"},["shim","15.8-1"]]},"filetree":{"children":{"BOOT/BOOTX64.EFI":{"size":948768,"sha512":"ab"}}},"adopted-from":null}},"pending":{},"static-configs":null})",
    R"({"blockdevices":[{"name":"sda","size":-1,"children":[{"name":"sda1","parttype":"c12a7328-f81f-11d2-ba4b-00a0c93ec93b"}]}],"x":[1.5e-3,true,false,null,"\u00e9\ud83d\ude00\n\"\\"]})",
    R"([[[[[[[[[[]]]]]]]]]],{"":""},"  \t",18446744073709551616,-0.0)",
};

// Applies one to four random edits in turn, each to the result of the one before, so an early
// truncation can leave later edits an empty string to work on.
std::string mutate(std::string s, std::mt19937_64& rng) {
  // The zero byte inside the literal is a candidate too; the draw below uses sizeof minus one,
  // which leaves out only the terminator.
  const char kBytes[] = "{}[]\",:\\ntfu0123456789.eE-+ \x00\xff\xc3\xa9\xed\xa0\x80";
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    // The position may equal the size: an insertion then appends, while the erase and overwrite
    // cases skip it, since there is no character there to change.
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    const char byte = kBytes[rng() % (sizeof kBytes - 1)];
    switch (rng() % 5) {
      case 0: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
      case 1:
        if (at < s.size()) s.erase(at, 1 + rng() % 8);
        break;
      case 2:
        if (at < s.size()) s[at] = byte;
        break;
      case 3: s.resize(at); break;  // truncation
      default:
        // Any of the 256 byte values, not just those in kBytes.
        if (at < s.size()) s[at] = static_cast<char>(rng());
        break;
    }
  }
  return s;
}

TEST(JsonFuzz, ParseNeverFailsOtherThanWithAnError) {
  // The fixed seed makes a failing input come back on every run.
  std::mt19937_64 rng(0x6d616c76656e);
  std::size_t parsed = 0;
  std::size_t refused = 0;
  for (int i = 0; i < 30000; ++i) {
    // The seeds take turns, so 30000 rounds give each of the three 10000 mutations.
    const std::string input = mutate(kSeeds[static_cast<std::size_t>(i) % kSeeds.size()], rng);
    try {
      // Only malven::Error is caught below; an exception of another type leaves the test body and
      // fails the test.
      json::parse(input);
      ++parsed;
    } catch (const Error& e) {
      // Every syntax error names its place.
      ASSERT_NE(e.full().find(" at line "), std::string::npos) << e.full();
      ++refused;
    }
  }
  // Both outcomes must actually occur, or the mutations prove nothing.
  EXPECT_GT(parsed, 0u);
  EXPECT_GT(refused, 0u);
}

TEST(QuoteFuzz, OutputIsValidTextWithoutControlCharacters) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 23, so empty input is drawn as well.
    std::string input(rng() % 24, '\0');
    for (auto& c : input) c = static_cast<char>(rng());
    const std::string out = quote(input);
    ASSERT_TRUE(utf8::is_valid(out));
    // Reading the bytes as unsigned matters: as signed char, UTF-8 bytes from 0x80 up would be
    // negative and count as below 0x20.
    for (unsigned char c : out) ASSERT_FALSE(c < 0x20 || c == 0x7f);
    ASSERT_EQ(out.front(), '"');
    ASSERT_EQ(out.back(), '"');
  }
}

TEST(TimestampFuzz, ParseNeverFailsOtherThanWithAnError) {
  std::mt19937_64 rng(7);
  const std::string seed = "2020-02-29T23:59:59.123456789+13:45";
  for (int i = 0; i < 20000; ++i) {
    const std::string input = mutate(seed, rng);
    try {
      // Refusal is a fine outcome here; an accepted text must give a time inside the range of the
      // type.
      const Timestamp t = Timestamp::parse_rfc3339(input);
      ASSERT_GE(t, Timestamp::kMin);
      ASSERT_LE(t, Timestamp::kMax);
    } catch (const Error&) {
    }
  }
}

}  // namespace
}  // namespace malven
