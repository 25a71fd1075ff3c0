// Built with -fno-tree-loop-distribute-patterns: the compiler must not turn
// these loops back into calls of memcpy or memset, which in the image are
// these very routines.
#include "memory_routines.h"

namespace {

#ifdef MEMORY_ROUTINES_BYTE_AT_A_TIME
// The 16-bit set-up's build: its copies are small, and 8-byte words cost
// it bytes it does not have (each word takes several 32-bit moves there).
void copy_forward(unsigned char* d, const unsigned char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
}

void copy_backward(unsigned char* d, const unsigned char* s, size_t n) {
  while (n > 0) {
    --n;
    d[n] = s[n];
  }
}

void fill(unsigned char* d, unsigned char byte, size_t n) {
  for (size_t i = 0; i < n; ++i) d[i] = byte;
}
#else
inline uint64_t load_word(const unsigned char* p) {
  uint64_t w;
  __builtin_memcpy(&w, p, sizeof w);  // an unaligned 8-byte load, inlined
  return w;
}

inline void store_word(unsigned char* p, uint64_t w) { __builtin_memcpy(p, &w, sizeof w); }

// Forward, eight bytes at a time: safe whenever dest does not lie inside
// (src, src + n), because each word is read before any later byte of the
// source can be overwritten.
void copy_forward(unsigned char* d, const unsigned char* s, size_t n) {
  size_t i = 0;
  for (; n - i >= 8; i += 8) store_word(d + i, load_word(s + i));
  for (; i < n; ++i) d[i] = s[i];
}

void copy_backward(unsigned char* d, const unsigned char* s, size_t n) {
  size_t i = n;
  for (; i >= 8; i -= 8) store_word(d + i - 8, load_word(s + i - 8));
  while (i > 0) {
    --i;
    d[i] = s[i];
  }
}

void fill(unsigned char* d, unsigned char byte, size_t n) {
  const uint64_t w = byte * 0x0101010101010101ull;
  size_t i = 0;
  for (; n - i >= 8; i += 8) store_word(d + i, w);
  for (; i < n; ++i) d[i] = byte;
}
#endif

}  // namespace

void* memory_copy(void* dest, const void* src, size_t n) {
  copy_forward(static_cast<unsigned char*>(dest), static_cast<const unsigned char*>(src), n);
  return dest;
}

void* memory_move(void* dest, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dest);
  auto* s = static_cast<const unsigned char*>(src);
  uintptr_t da = reinterpret_cast<uintptr_t>(d), sa = reinterpret_cast<uintptr_t>(s);
  if (da <= sa || da - sa >= n)
    copy_forward(d, s, n);
  else
    copy_backward(d, s, n);
  return dest;
}

void* memory_fill(void* dest, int byte, size_t n) {
  fill(static_cast<unsigned char*>(dest), static_cast<unsigned char>(byte), n);
  return dest;
}

int memory_compare(const void* a, const void* b, size_t n) {
  auto* x = static_cast<const unsigned char*>(a);
  auto* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

size_t string_length(const char* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

size_t string_length_bounded(const char* text, size_t max) {
  size_t n = 0;
  while (n < max && text[n]) ++n;
  return n;
}

int string_compare(const char* a, const char* b) {
  for (;; ++a, ++b) {
    auto x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}

int string_compare_bounded(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
  return 0;
}

const char* string_find(const char* haystack, const char* needle) {
  size_t len = string_length(needle);
  if (len == 0) return haystack;
  for (; *haystack; ++haystack)
    if (*haystack == *needle && string_compare_bounded(haystack, needle, len) == 0) return haystack;
  return nullptr;
}

const char* string_find_char(const char* text, int c) {
  const char ch = static_cast<char>(c);
  for (;; ++text) {
    if (*text == ch) return text;
    if (!*text) return nullptr;
  }
}
