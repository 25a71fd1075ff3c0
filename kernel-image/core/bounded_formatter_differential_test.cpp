// The formatter against the C library's snprintf on the grammar both share:
// flags, widths, precisions and qualifiers of d i u o x X s c, with output
// cut at random buffer sizes. Forms where the two differ on purpose (%p,
// '#' on a zero hexadecimal value or on decimals, '0' on texts, %c of 0,
// UTF-16 texts, widths on %%) are left to bounded_formatter_test.cpp.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include "bounded_formatter.h"

namespace {

struct conversion_sample {
  std::string conversion_text;  // "%...x"
  char conversion;
  int qualifier;  // 0 none, 1 hh, 2 h, 3 l, 4 ll
  long long number;
  std::string text;
  int star_width;
  int star_precision;
  bool has_star_width = false;
  bool has_star_precision = false;
};

conversion_sample random_conversion(std::mt19937_64& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  static const char conversions[] = "diuoxXsc";
  conversion_sample s;
  s.conversion = conversions[pick(8)];
  const bool integer = s.conversion != 's' && s.conversion != 'c';

  std::string flags;
  for (int i = pick(4); i > 0; --i) {
    const char f = "-+ #0"[pick(5)];
    if (f == '#' && (s.conversion == 'd' || s.conversion == 'i' || s.conversion == 'u' || !integer)) continue;
    if (f == '0' && !integer) continue;
    if ((f == '+' || f == ' ') && !integer) continue;
    flags += f;
  }
  s.conversion_text = "%" + flags;
  switch (pick(4)) {
    case 0: break;
    case 1: s.conversion_text += std::to_string(pick(25)); break;
    case 2:
      s.conversion_text += "*";
      s.has_star_width = true;
      s.star_width = pick(41) - 20;
      break;
    default: s.conversion_text += std::to_string(1 + pick(9)); break;
  }
  switch (pick(4)) {
    case 0: break;
    case 1: s.conversion_text += "." + std::to_string(pick(25)); break;
    case 2:
      s.conversion_text += ".*";
      s.has_star_precision = true;
      s.star_precision = pick(31) - 5;
      break;
    default: s.conversion_text += "."; break;
  }
  if (integer) {
    s.qualifier = pick(5);
    s.conversion_text += (const char*[]){"", "hh", "h", "l", "ll"}[s.qualifier];
    switch (pick(4)) {
      case 0: s.number = static_cast<long long>(rng()); break;
      case 1: s.number = static_cast<long long>(rng() >> pick(64)); break;
      case 2: s.number = pick(3) - 1; break;
      default: s.number = -static_cast<long long>(rng() >> (1 + pick(63))); break;
    }
    if (s.qualifier < 3) s.number = static_cast<int>(s.number);
    const bool hex = s.conversion == 'x' || s.conversion == 'X';
    if (hex && flags.find('#') != std::string::npos) {
      // A zero value (after narrowing) prints its prefix here and not in
      // the C library.
      unsigned long long narrowed = static_cast<unsigned long long>(s.number);
      if (s.qualifier == 1)
        narrowed &= 0xff;
      else if (s.qualifier == 2)
        narrowed &= 0xffff;
      else if (s.qualifier == 0)
        narrowed &= 0xffffffff;
      if (narrowed == 0) s.number = 1;
    }
  } else {
    s.qualifier = 0;
    if (s.conversion == 'c') {
      s.number = 1 + pick(255);
    } else {
      static const char* texts[] = {"", "a", "hello", "with space", "0123456789abcdefghijklmnopqrstuvwxyz"};
      s.text = texts[pick(5)];
    }
  }
  s.conversion_text += s.conversion;
  return s;
}

// Calls f(format, args...) with the sample's arguments in order.
template <typename F>
int call_with(F f, char* buffer, size_t size, const std::string& fmt, const conversion_sample& a,
              const conversion_sample& b) {
  // Two conversions per format are enough to cover argument order; build
  // every combination of star arguments explicitly.
  auto arg_call = [&](auto... args) { return f(buffer, size, fmt.c_str(), args...); };
  auto with_b = [&](auto... prefix) {
    auto value_b = [&](auto... p) {
      if (b.conversion == 's') return arg_call(p..., b.text.c_str());
      if (b.qualifier >= 3) return arg_call(p..., b.number);
      return arg_call(p..., static_cast<int>(b.number));
    };
    if (b.has_star_width && b.has_star_precision) return value_b(prefix..., b.star_width, b.star_precision);
    if (b.has_star_width) return value_b(prefix..., b.star_width);
    if (b.has_star_precision) return value_b(prefix..., b.star_precision);
    return value_b(prefix...);
  };
  auto value_a = [&](auto... p) {
    if (a.conversion == 's') return with_b(p..., a.text.c_str());
    if (a.qualifier >= 3) return with_b(p..., a.number);
    return with_b(p..., static_cast<int>(a.number));
  };
  if (a.has_star_width && a.has_star_precision) return value_a(a.star_width, a.star_precision);
  if (a.has_star_width) return value_a(a.star_width);
  if (a.has_star_precision) return value_a(a.star_precision);
  return value_a();
}

TEST(BoundedFormatterDifferential, AgreesWithTheCLibraryOnTheSharedGrammar) {
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 20000; ++round) {
    const conversion_sample a = random_conversion(rng), b = random_conversion(rng);
    const std::string fmt = "<" + a.conversion_text + "|" + b.conversion_text + ">";
    const size_t size = rng() % 4 == 0 ? rng() % 24 : 256;

    std::vector<char> ours(size + 1, '\x7f'), theirs(size + 1, '\x7f');
    const int n_ours = call_with(stub_snprintf, ours.data(), size, fmt, a, b);
    const int n_theirs = call_with(
        [](char* buf, size_t sz, const char* f, auto... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
          return snprintf(buf, sz, f, args...);
#pragma GCC diagnostic pop
        },
        theirs.data(), size, fmt, a, b);

    ASSERT_EQ(n_ours, n_theirs) << fmt << " size " << size;
    ASSERT_EQ(ours, theirs) << fmt << " size " << size << "\nours:   " << std::string(ours.data(), size)
                            << "\ntheirs: " << std::string(theirs.data(), size);
  }
}

}  // namespace
