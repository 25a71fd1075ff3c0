/*
 * Checks the byte and text routines against the C library or against fixed expected results. The
 * move, copy and fill tests run the routine and its library counterpart on two identically
 * patterned buffers, then compare the whole buffers, so a byte written outside the range fails as
 * well. The compare, length and search tests use literal texts, with empty strings and bounds
 * among them.
 */
#include "memory_routines.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

namespace {

// The factor 37 is odd, so values repeat only after 256 bytes: within the 96 used here every byte
// differs (11, 48, 85, ...), and a byte copied from the wrong place shows up.
std::vector<unsigned char> pattern(size_t n) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 37 + 11);
  return v;
}

// Every pairing of source and destination offsets inside one buffer, with
// lengths around the eight-byte steps, against the C library's memmove.
TEST(MemoryMove, MatchesAnOverlapSafeMoveForEveryOverlap) {
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65}) {
    for (size_t src = 0; src <= 24; ++src) {
      for (size_t dst = 0; dst <= 24; ++dst) {
        // The furthest write ends at 24 + 65 = 89, which leaves at least seven bytes to reveal an
        // overrun.
        auto ours = pattern(96), expected = pattern(96);
        memory_move(ours.data() + dst, ours.data() + src, n);
        memmove(expected.data() + dst, expected.data() + src, n);
        ASSERT_EQ(ours, expected) << "n " << n << " src " << src << " dst " << dst;
      }
    }
  }
}

TEST(MemoryCopy, CopiesDisjointAndDownwardOverlappingRanges) {
  for (size_t n : {0, 1, 8, 13, 64}) {
    for (size_t src = 0; src <= 16; ++src) {
      for (size_t dst = 0; dst <= src; ++dst) {  // forward copy is only defined for dest <= src
        auto ours = pattern(96), expected = pattern(96);
        EXPECT_EQ(memory_copy(ours.data() + dst, ours.data() + src, n), ours.data() + dst);
        memmove(expected.data() + dst, expected.data() + src, n);
        ASSERT_EQ(ours, expected) << "n " << n << " src " << src << " dst " << dst;
      }
    }
  }
}

TEST(MemoryFill, FillsExactlyTheRange) {
  for (size_t n : {0, 1, 7, 8, 9, 31}) {
    for (size_t at = 0; at < 8; ++at) {
      auto ours = pattern(48), expected = pattern(48);
      EXPECT_EQ(memory_fill(ours.data() + at, 0x1a5, n), ours.data() + at);  // only the low byte counts
      memset(expected.data() + at, 0xa5, n);
      ASSERT_EQ(ours, expected) << n << " at " << at;
    }
  }
}

struct compare_case {
  const char* a;
  const char* b;
  size_t n;
  int sign;
};

int sign_of(int v) { return (v > 0) - (v < 0); }

TEST(MemoryAndStringCompare, OrderAsUnsignedBytes) {
  // One table serves both routines, so no case may differ after a NUL: memory_compare would go on
  // past it, while string_compare_bounded stops there.
  const compare_case cases[] = {
      {"abc", "abc", 3, 0}, {"abc", "abd", 3, -1},
      {"abd", "abc", 3, 1}, {"ab\x80", "ab\x7f", 3, 1},  // bytes compare unsigned
      {"abc", "abd", 2, 0}, {"", "", 0, 0},
  };
  for (const auto& c : cases) {
    // Only the sign is compared, so the routines may return any magnitude.
    EXPECT_EQ(sign_of(memory_compare(c.a, c.b, c.n)), c.sign) << c.a << " " << c.b;
    EXPECT_EQ(sign_of(string_compare_bounded(c.a, c.b, c.n)), c.sign) << c.a << " " << c.b;
  }
  EXPECT_EQ(sign_of(string_compare("abc", "abcd")), -1);
  EXPECT_EQ(sign_of(string_compare("abcd", "abc")), 1);
  EXPECT_EQ(string_compare("", ""), 0);
  EXPECT_EQ(sign_of(string_compare("\xe9", "e")), 1);
  EXPECT_EQ(string_compare_bounded("ab\0x", "ab\0y", 4), 0);  // stops at the NUL
}

TEST(StringLength, CountsUpToTheNulOrTheBound) {
  EXPECT_EQ(string_length(""), 0u);
  EXPECT_EQ(string_length("hello"), 5u);
  EXPECT_EQ(string_length_bounded("hello", 3), 3u);
  EXPECT_EQ(string_length_bounded("hello", 99), 5u);
  EXPECT_EQ(string_length_bounded("hello", 0), 0u);
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(string_length_bounded(unterminated, sizeof unterminated), 4u);  // reads no further
}

TEST(StringFind, FindsTheFirstOccurrence) {
  const char* text = "mem=1G memmap=2G";
  EXPECT_EQ(string_find(text, "mem"), text);
  EXPECT_EQ(string_find(text, "memmap="), text + 7);
  EXPECT_EQ(string_find(text, "hugepages="), nullptr);
  EXPECT_EQ(string_find(text, ""), text);
  EXPECT_EQ(string_find("", "a"), nullptr);
  const char* aab = "aaab";
  // The match overlaps a failed attempt: "aaa" at offset 0 differs in its third byte, so the
  // search must resume at offset 1, not after the bytes already compared.
  EXPECT_EQ(string_find(aab, "aab"), aab + 1);
  EXPECT_EQ(string_find_char(text, '='), text + 3);
  EXPECT_EQ(string_find_char(text, 'z'), nullptr);
  EXPECT_EQ(string_find_char(text, '\0'), text + 16);
}

}  // namespace
