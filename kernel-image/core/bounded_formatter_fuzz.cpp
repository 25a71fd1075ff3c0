// Fuzz harness of the bounded formatter's format strings: the input is the
// format (NUL-terminated in an allocation of exactly its size), formatted
// into a buffer of a size taken from its first byte. Every argument is the
// same text, valid both as bytes and as UTF-16, so any conversion may take
// it. The formatter must agree on the length whatever the buffer's size
// and never write outside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bounded_formatter.h"

namespace {

alignas(2) const uint16_t dual_text[] = {'a', 0xe9, 0xd83d, 0xde00, 0x20ac, 0xdc00, 0xd800, 'z', 0};

int format_with(char* buffer, size_t size, const char* fmt) {
  const void* t = dual_text;
  return stub_snprintf(buffer, size, fmt, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t,
                       t, t, t, t, t, t, t, t, t, t, t, t, t, t);
}

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 512) return 0;
  const size_t buffer_size = 1 + data[0] % 96;
  // Formats the arguments cannot serve are not the formatter's to survive:
  // more conversions than arguments, '*' (which takes an int), and long
  // digit runs (legal but huge paddings).
  int conversions = 0, digits = 0;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == '%') ++conversions;
    if (data[i] == '*' || data[i] == 0) return 0;
    digits = (data[i] >= '0' && data[i] <= '9') ? digits + 1 : 0;
    if (digits > 3) return 0;
  }
  if (conversions > 40) return 0;
  auto fmt = std::make_unique<char[]>(size);
  std::memcpy(fmt.get(), data + 1, size - 1);
  fmt[size - 1] = '\0';

  const int n = format_with(nullptr, 0, fmt.get());
  check(n >= 0);
  auto full = std::make_unique<char[]>(static_cast<size_t>(n) + 1);
  check(format_with(full.get(), static_cast<size_t>(n) + 1, fmt.get()) == n);
  check(full[n] == '\0');
  auto small = std::make_unique<char[]>(buffer_size);
  check(format_with(small.get(), buffer_size, fmt.get()) == n);
  check(std::memchr(small.get(), 0, buffer_size) != nullptr);
  return 0;
}
