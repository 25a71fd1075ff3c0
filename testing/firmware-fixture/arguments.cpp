// The words of an instruction line.
#include "fixture.h"

namespace fixture {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex_value(const char* s, size_t n, uint64_t* value) {
  // Sixteen digits fill 64 bits, so a longer word would lose its top digits in the shift below. An
  // empty word is refused too.
  if (n == 0 || n > 16) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = hex_digit(s[i]);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  *value = v;
  return true;
}

}  // namespace

// The word is a slice of the line without a terminating NUL, so callers must use the length. At
// the end of the line the length is 0 and the result is false.
bool Arguments::next(const char** word, size_t* word_length) {
  while (at < length && blank(line[at])) ++at;
  const size_t start = at;
  while (at < length && !blank(line[at])) ++at;
  *word = line + start;
  *word_length = at - start;
  return at > start;
}

bool Arguments::number(uint64_t* value) {
  const char* w;
  size_t n;
  if (!next(&w, &n)) return false;
  // A bare "0x" has n equal to 2, goes on to the decimal loop and fails there at the x.
  if (n > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) return hex_value(w + 2, n - 2, value);
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    // The limit on v keeps v * 10 + 9 within 64 bits, whichever digit follows.
    if (w[i] < '0' || w[i] > '9' || v > (~uint64_t{0} - 9) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(w[i] - '0');
  }
  *value = v;
  return true;
}

bool Arguments::guid(uefi::Guid* value) {
  const char* w;
  size_t n;
  // The length is tested first, so the four hyphen positions are known to lie inside the word.
  if (!next(&w, &n) || n != 36 || w[8] != '-' || w[13] != '-' || w[18] != '-' || w[23] != '-') return false;
  uint64_t a, b, c, d, e;
  if (!hex_value(w, 8, &a) || !hex_value(w + 9, 4, &b) || !hex_value(w + 14, 4, &c) || !hex_value(w + 19, 4, &d) ||
      !hex_value(w + 24, 12, &e))
    return false;
  value->data1 = static_cast<uint32_t>(a);
  value->data2 = static_cast<uint16_t>(b);
  value->data3 = static_cast<uint16_t>(c);
  value->data4[0] = static_cast<uint8_t>(d >> 8);
  value->data4[1] = static_cast<uint8_t>(d);
  // The last group is stored from its highest byte down: 00a0c969723b gives 00 at shift 40 and 3b
  // at shift 0.
  for (int i = 0; i < 6; ++i) value->data4[2 + i] = static_cast<uint8_t>(e >> (40 - 8 * i));
  return true;
}

bool Arguments::hex_bytes(uint8_t* buffer, size_t capacity, size_t* size) {
  const char* w;
  size_t n;
  // A missing word counts as zero bytes and succeeds, unlike in the other readers.
  if (!next(&w, &n)) {
    *size = 0;
    return true;
  }
  if (n % 2 || n / 2 > capacity) return false;
  for (size_t i = 0; i < n / 2; ++i) {
    const int hi = hex_digit(w[2 * i]), lo = hex_digit(w[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    buffer[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  *size = n / 2;
  return true;
}

bool Arguments::text16(char16_t* buffer, size_t capacity) {
  const char* w;
  size_t n;
  // The extra unit is for the terminating zero.
  if (!next(&w, &n) || n + 1 > capacity) return false;
  for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<unsigned char>(w[i]);
  buffer[n] = 0;
  return true;
}

// Nothing is skipped first, so after next() the text begins with the blank that ended that word.
void Arguments::rest(const char** text, size_t* text_length) {
  *text = line + at;
  *text_length = length - at;
  at = length;
}

bool Arguments::done() const {
  size_t i = at;
  while (i < length && blank(line[i])) ++i;
  return i == length;
}

}  // namespace fixture
