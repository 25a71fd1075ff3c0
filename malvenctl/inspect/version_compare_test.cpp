#include "inspect/version_compare.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace malven {
namespace {

int sign(std::weak_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

struct Case {
  const char* a;
  const char* b;
  int expected;  // -1 a older, 0 equal, 1 a newer
};

// Each row pins one rank or rule of the order.
const Case kCases[] = {
    {"", "", 0},
    {"1", "", 1},
    {"~", "", -1},
    {"1~rc1", "1", -1},
    {"1~rc1", "1~rc2", -1},
    {"~~", "~", -1},
    {"1-", "1", 1},
    {"1-1", "1.1", -1},
    {"1^1", "1.1", -1},
    {"1^1", "1", 1},
    {"1^1", "1-1", 1},
    {"1.", "1", 1},
    {"1.2", "1..2", 1},
    {"A", "a", -1},
    {"abc", "abcd", -1},
    {"a", "1", -1},
    {"0", "a", 1},
    {"1a", "11", -1},
    {"1a", "1.a", 1},
    {"1a2", "1a10", -1},
    {"1_2", "1.2", 1},
    {"1_2", "12", -1},
    {"1\xc3\xa9", "1", 0},  // é: non-ASCII letters are ignored
    {"007", "7", 0},
    {"0", "00", 0},
    {"1.07", "1.8", -1},
    {"10", "010", 0},
    {"1.999", "1.1000", -1},
    {"2.06-94", "2.06-95", -1},
    {"2.06-94.b7", "2.06-94.b7_1", -1},
    // Runs far beyond any machine integer still compare as numbers.
    {"123456789012345678901234567890", "123456789012345678901234567891", -1},
    {"99999999999999999999", "100000000000000000000", -1},
    // Ignored characters anywhere, also at the end and between runs.
    {"1.2+", "1.2", 0},
    {"_1", "1", 0},
    {"1 2", "12", -1},
    // A broken UTF-8 byte is as ignorable as a whole foreign character.
    {"1\xff", "1", 0},
};

TEST(Strverscmp, FollowsTheRankOfEveryClass) {
  for (const Case& c : kCases) {
    EXPECT_EQ(sign(uapi_version::strverscmp(c.a, c.b)), c.expected) << '"' << c.a << "\" vs \"" << c.b << '"';
    EXPECT_EQ(sign(uapi_version::strverscmp(c.b, c.a)), -c.expected) << '"' << c.b << "\" vs \"" << c.a << '"';
  }
}

TEST(Version, OrdersByTheComparisonNotByText) {
  EXPECT_LT(Version("2.06-94"), Version("2.12-1"));
  EXPECT_GT(Version("1.10"), Version("1.9"));
  EXPECT_EQ(Version("1.07"), Version("1.7"));
  EXPECT_NE(Version("1.07").text(), Version("1.7").text());
  std::set<Version> s{Version("1.10"), Version("1.9"), Version("1.010")};
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s.begin()->text(), "1.9");
}

// Random texts over an alphabet that mixes every class (including bytes of
// a multi-byte character and runs of zeros) must give a consistent order.
std::string random_version(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {"0", "00", "1", "2", "9", "10", "a", "b",        "Z",   "rc",
                                                  "~", "-",  "^", ".", "_", "+",  " ", "\xc3\xa9", "\xff"};
  std::uniform_int_distribution<size_t> len(0, 7);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::string s;
  for (size_t i = len(rng); i > 0; --i) s += pieces[pick(rng)];
  return s;
}

TEST(StrverscmpProperties, AntisymmetricAndTransitiveOverRandomTexts) {
  std::mt19937 rng(20240611);
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back(random_version(rng));

  for (const auto& a : texts) {
    ASSERT_EQ(sign(uapi_version::strverscmp(a, a)), 0) << a;
    for (const auto& b : texts) {
      ASSERT_EQ(sign(uapi_version::strverscmp(a, b)), -sign(uapi_version::strverscmp(b, a)))
          << '"' << a << "\" vs \"" << b << '"';
    }
  }
  // Transitivity of both "not greater" and "equal" over random triples.
  std::uniform_int_distribution<size_t> pick(0, texts.size() - 1);
  for (int i = 0; i < 200000; ++i) {
    const auto& a = texts[pick(rng)];
    const auto& b = texts[pick(rng)];
    const auto& c = texts[pick(rng)];
    int ab = sign(uapi_version::strverscmp(a, b));
    int bc = sign(uapi_version::strverscmp(b, c));
    int ac = sign(uapi_version::strverscmp(a, c));
    if (ab <= 0 && bc <= 0) {
      ASSERT_LE(ac, 0) << '"' << a << "\" \"" << b << "\" \"" << c << '"';
      if (ab < 0 || bc < 0)
        ASSERT_LT(ac, 0) << '"' << a << "\" \"" << b << "\" \"" << c << '"';
      else
        ASSERT_EQ(ac, 0) << '"' << a << "\" \"" << b << "\" \"" << c << '"';
    }
  }
  // Sorting must succeed and leave every neighbour pair in order.
  std::sort(texts.begin(), texts.end(),
            [](const std::string& x, const std::string& y) { return uapi_version::strverscmp(x, y) < 0; });
  for (size_t i = 1; i < texts.size(); ++i) {
    ASSERT_LE(sign(uapi_version::strverscmp(texts[i - 1], texts[i])), 0);
  }
}

}  // namespace
}  // namespace malven
