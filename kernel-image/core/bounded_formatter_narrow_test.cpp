// The formatter as the 16-bit set-up builds it (BOUNDED_FORMATTER_NARROW_ONLY:
// 32-bit numbers, the flags - and 0, a width), against the C library's
// snprintf on random formats of that reduced grammar, cut at random buffer
// sizes. Its decimal digits come from plain 32-bit division, unlike the
// wide build's, so every value range is drawn.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include "bounded_formatter.h"

namespace {

struct narrow_sample {
  std::string format;
  char conversion;
  bool star_width = false;
  int width = 0;
  int number = 0;
  std::string text;
};

narrow_sample random_sample(std::mt19937_64& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  narrow_sample s;
  s.conversion = "diuoxXsc"[pick(8)];
  const bool integer = s.conversion != 's' && s.conversion != 'c';
  std::string directive = "%";
  for (int i = pick(3); i > 0; --i) {
    const char flag = "-0"[pick(2)];
    if (flag == '0' && !integer) continue;  // undefined in C for texts
    directive += flag;
  }
  switch (pick(3)) {
    case 0: break;
    case 1: directive += std::to_string(1 + pick(24)); break;
    default:
      directive += "*";
      s.star_width = true;
      s.width = pick(41) - 20;
      break;
  }
  if (integer) {
    directive += (const char*[]){"", "", "h", "hh"}[pick(4)];
    switch (pick(5)) {
      case 0: s.number = static_cast<int>(rng()); break;
      case 1: s.number = static_cast<int>(static_cast<uint32_t>(rng()) >> pick(32)); break;
      case 2: s.number = pick(21) - 10; break;
      case 3: s.number = static_cast<int>(0x80000000u + static_cast<uint32_t>(pick(3))); break;  // INT_MIN and beyond
      default: s.number = static_cast<int>(0xffffffffu - static_cast<uint32_t>(pick(3))); break;
    }
  } else if (s.conversion == 'c') {
    s.number = 1 + pick(255);
  } else {
    static const char* texts[] = {"", "a", "set-up", "with space", "0123456789abcdefghijklmnopqrstuvwxyz"};
    s.text = texts[pick(5)];
  }
  directive += s.conversion;
  static const char* around[] = {"", "Mode ", "100%% ", "x"};
  s.format = std::string(around[pick(4)]) + directive + around[pick(4)];
  return s;
}

template <typename F>
int format_with(F f, char* buffer, size_t size, const narrow_sample& s) {
  const char* fmt = s.format.c_str();
  if (s.conversion == 's')
    return s.star_width ? f(buffer, size, fmt, s.width, s.text.c_str()) : f(buffer, size, fmt, s.text.c_str());
  return s.star_width ? f(buffer, size, fmt, s.width, s.number) : f(buffer, size, fmt, s.number);
}

TEST(BoundedFormatterNarrow, AgreesWithTheCLibraryOnTheSetUpsGrammar) {
  std::mt19937_64 rng(20261218);
  for (int round = 0; round < 20000; ++round) {
    const narrow_sample s = random_sample(rng);
    const size_t size = rng() % 4 == 0 ? rng() % 24 : 128;
    std::vector<char> ours(size + 1, '\x7f'), theirs(size + 1, '\x7f');
    const int n_ours = format_with(
        [](char* b, size_t z, const char* f, auto... a) { return stub_snprintf(b, z, f, a...); }, ours.data(), size, s);
    const int n_theirs = format_with(
        [](char* b, size_t z, const char* f, auto... a) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
          return snprintf(b, z, f, a...);
#pragma GCC diagnostic pop
        },
        theirs.data(), size, s);
    ASSERT_EQ(n_ours, n_theirs) << s.format << " size " << size;
    ASSERT_EQ(ours, theirs) << s.format << " size " << size << "\nours:   " << std::string(ours.data(), size)
                            << "\ntheirs: " << std::string(theirs.data(), size);
  }
}

// What the narrow build refuses ends the output where it stands, as any
// unknown conversion does.
TEST(BoundedFormatterNarrow, WideFormsEndTheOutput) {
  struct row {
    const char* format;
    const char* expected;
  };
  const row rows[] = {
      {"a%ldb", "a"}, {"a%llxb", "a"}, {"a%lsb", "a"}, {"a%.3db", "a"}, {"a%+db", "a"}, {"a%#xb", "a"},
  };
  for (const row& r : rows) {
    char buffer[32];
    stub_snprintf(buffer, sizeof buffer, r.format, 7);
    EXPECT_STREQ(buffer, r.expected) << r.format;
  }
}

}  // namespace
