/*
 * Decodes, checks, repairs and trims UTF-8 held in byte strings. lead_of and valid_prefix carry
 * the rules of the encoding; decode_one, to_lossy and error_message build on them, and is_valid
 * and the trim functions build on decode_one. Scans run forward, and each step either moves on by
 * at least one byte or ends the scan, so malformed input cannot stall them. Trimmed results are
 * views into the caller's text and live only as long as it does.
 */
#include "support/utf8.hpp"

namespace malven::utf8 {

namespace {

// For a lead byte: the sequence length and the allowed range of the second
// byte (the ranges exclude overlong forms, surrogates and values above
// U+10FFFF). Length 0 for a byte that cannot start a sequence.
struct Lead {
  std::size_t length;
  unsigned char lo, hi;
};

Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xc2 && b <= 0xdf) return {2, 0x80, 0xbf};
  // The narrowed ranges cut off bad values: e0 9f bf would be U+07FF, which fits in two bytes, ed
  // a0 80 the surrogate U+D800, and f4 90 80 80 the value 0x110000.
  if (b == 0xe0) return {3, 0xa0, 0xbf};
  if ((b >= 0xe1 && b <= 0xec) || b == 0xee || b == 0xef) return {3, 0x80, 0xbf};
  if (b == 0xed) return {3, 0x80, 0x9f};
  if (b == 0xf0) return {4, 0x90, 0xbf};
  if (b >= 0xf1 && b <= 0xf3) return {4, 0x80, 0xbf};
  if (b == 0xf4) return {4, 0x80, 0x8f};
  return {0, 0, 0};
}

// Number of bytes at the start of `text` that form a valid (possibly
// incomplete) prefix of a sequence, and whether the sequence is complete.
std::size_t valid_prefix(std::string_view text, bool& complete) {
  complete = false;
  // `text` must not be empty, as its first byte is read without a check.
  const auto b0 = static_cast<unsigned char>(text[0]);
  const Lead lead = lead_of(b0);
  if (lead.length == 0) return 0;
  if (lead.length == 1) {
    complete = true;
    return 1;
  }
  std::size_t n = 1;
  while (n < lead.length && n < text.size()) {
    const auto b = static_cast<unsigned char>(text[n]);
    const unsigned char lo = n == 1 ? lead.lo : 0x80;
    const unsigned char hi = n == 1 ? lead.hi : 0xbf;
    // The offending byte is not counted, so the caller examines it again as a possible start: e2
    // 9c 'z' gives 2, and the z survives in to_lossy.
    if (b < lo || b > hi) return n;
    ++n;
  }
  complete = n == lead.length;
  return n;
}

}  // namespace

Decoded decode_one(std::string_view text) {
  if (text.empty()) return {};
  bool complete = false;
  const std::size_t n = valid_prefix(text, complete);
  if (!complete) return {};
  const auto b0 = static_cast<unsigned char>(text[0]);
  char32_t c;
  switch (n) {
    case 1: c = b0; break;
    case 2: c = b0 & 0x1f; break;
    case 3: c = b0 & 0x0f; break;
    default: c = b0 & 0x07; break;
  }
  // Each continuation byte adds six bits: e2 9c 93 goes from 0x2 to 0x9c to 0x2713.
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[k]) & 0x3f);
  return {c, n};
}

bool is_valid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto d = decode_one(text.substr(i));
    if (d.length == 0) return false;
    i += d.length;
  }
  return true;
}

std::string to_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool complete = false;
    const std::size_t n = valid_prefix(bytes.substr(i), complete);
    if (complete) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // A byte that cannot start a sequence gives n == 0 and is skipped alone; without the 1 the
      // loop would never advance.
      i += n == 0 ? 1 : n;
    }
  }
  return out;
}

// `c` must be no surrogate and not above U+10FFFF: the value is not checked here, and decode_one
// refuses the bytes such a value yields.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

std::string error_message(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    bool complete = false;
    const std::size_t n = valid_prefix(text.substr(i), complete);
    if (complete) {
      i += n;
      continue;
    }
    // A prefix broken by a wrong byte has that byte after it, so i + n stays below the size;
    // reaching the size means the text was cut. With n == 0 the byte is a bad start even in last
    // place.
    if (n > 0 && i + n == text.size()) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    }
    return "invalid utf-8 sequence of " + std::to_string(n == 0 ? 1 : n) + " bytes from index " + std::to_string(i);
  }
  return "";
}

bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode_one(text.substr(i));
    if (d.length == 0 || !is_whitespace(d.code_point)) break;
    i += d.length;
  }
  return text.substr(i);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// Scans from the front because decode_one needs a character's first byte. `keep` is the end of the
// last character that is not white space: for "a b " it becomes 1, then 3, and stays there.
std::string_view trim_end(std::string_view text) {
  std::size_t keep = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode_one(text.substr(i));
    const std::size_t len = d.length == 0 ? 1 : d.length;
    i += len;
    if (d.length == 0 || !is_whitespace(d.code_point)) keep = i;
  }
  return text.substr(0, keep);
}

}  // namespace malven::utf8
