// Fixed-seed random formats through the formatter at random buffer sizes.
// Formats and buffers are allocations of exactly their size, so the
// sanitizer tree catches any access beyond them. Every argument is the same
// text, valid both as bytes and as UTF-16, so any conversion may take it.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "bounded_formatter.h"

namespace {

alignas(2) const uint16_t dual_text[] = {'a', 0xe9, 0xd83d, 0xde00, 0x20ac, 0xdc00, 0xd800, 'z', 0};

std::string random_format(std::mt19937_64& rng) {
  static const char alphabet[] = "%%%%%%-+ #0123456789.hllcsdiuoxXpefgnzq ab\xe9";
  std::string fmt;
  for (size_t n = rng() % 60; n > 0; --n) fmt += alphabet[rng() % (sizeof alphabet - 1)];
  // Keep widths and precisions small: a long digit run is a legal, huge
  // padding request, not something a fuzz run needs to time.
  std::string bounded;
  int run = 0;
  for (char c : fmt) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run <= 3) bounded += c;
  }
  return bounded;
}

int format_with(char* buffer, size_t size, const char* fmt) {
  const void* t = dual_text;
  return stub_snprintf(buffer, size, fmt, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t,
                       t, t, t, t, t, t, t, t, t, t, t, t, t, t);
}

TEST(BoundedFormatterFuzz, NeverWritesOutsideTheBufferAndAgreesAcrossSizes) {
  std::mt19937_64 rng(0x666d74ull);
  for (int round = 0; round < 30000; ++round) {
    const std::string text = random_format(rng);
    auto fmt = std::make_unique<char[]>(text.size() + 1);
    memcpy(fmt.get(), text.c_str(), text.size() + 1);

    const int n = format_with(nullptr, 0, fmt.get());
    ASSERT_GE(n, 0) << text;
    auto full = std::make_unique<char[]>(static_cast<size_t>(n) + 1);
    ASSERT_EQ(format_with(full.get(), static_cast<size_t>(n) + 1, fmt.get()), n) << text;
    ASSERT_EQ(full[n], '\0');

    const size_t size = 1 + rng() % 80;
    auto small = std::make_unique<char[]>(size);
    memset(small.get(), 0xab, size);
    ASSERT_EQ(format_with(small.get(), size, fmt.get()), n) << text;

    // The stored bytes are the full output's, up to the end or up to one
    // UTF-8 sequence that did not fit (a NUL at its start, nothing after).
    const size_t stored = std::min(static_cast<size_t>(n), size - 1);
    ASSERT_EQ(small[stored], '\0') << text;
    for (size_t i = 0; i < stored; ++i) {
      if (small[i] == full[i]) continue;
      ASSERT_EQ(small[i], '\0') << text << " at " << i;
      ASSERT_GE(static_cast<unsigned char>(full[i]), 0xc0) << text << " at " << i;
      for (size_t j = i + 1; j < stored; ++j) ASSERT_EQ(static_cast<unsigned char>(small[j]), 0xab) << text;
      break;
    }
  }
}

}  // namespace
