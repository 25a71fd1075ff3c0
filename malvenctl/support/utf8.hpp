// Small UTF-8 helpers: validation, decoding one character, lossy
// conversion with U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace malven::utf8 {

struct Decoded {
  char32_t code_point = 0;
  // Bytes taken by the character; 0 when the text does not start with a
  // valid UTF-8 sequence.
  std::size_t length = 0;
};

// Decodes the character at the start of `text` (strict: no overlong forms,
// no surrogates, nothing above U+10FFFF).
Decoded decode_one(std::string_view text);

// True when the whole text is valid UTF-8.
bool is_valid(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD, one replacement
// per maximal invalid prefix (so a character cut at either end becomes one
// replacement character).
std::string to_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of `c` to `out`.
void append(std::string& out, char32_t c);

// Why `text` is not UTF-8, naming the first bad place:
//   "invalid utf-8 sequence of 1 bytes from index 15"
//   "incomplete utf-8 byte sequence from index 15"   (the text ends inside a character)
// The number of bytes counts the valid start of the broken sequence (at
// least 1). Empty for valid text.
std::string error_message(std::string_view text);

// True for the characters Unicode gives the White_Space property.
bool is_whitespace(char32_t c);

// `text` without the white space (is_whitespace) at its start, its end, or
// both. Bytes that are not UTF-8 count as text, never as white space.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

}  // namespace malven::utf8
