/*
 * Scans the active command line for flags and values, and splits argument text and option lists
 * held in memory. The two lookups read one byte at a time through a command_line_view with a small
 * state machine, and neither changes the line. The splitter, by contrast, writes NULs into its
 * text and is called repeatedly, each time with the pointer it last returned. Its idea of white
 * space comes from the class table, whereas the lookups use the wider is_separator.
 */
#include "command_line.h"

#include "command_line_source.h"
#include "memory_routines.h"

namespace {

// The cast matters where char is signed: bytes from 0x80 up would be negative and would all
// separate words.
bool is_separator(char c) { return static_cast<unsigned char>(c) <= ' '; }

constexpr uint8_t classify(unsigned c) {
  uint8_t k = 0;
  if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) k |= char_class_control;
  if ((c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0) k |= char_class_white_space;
  if (c == 0x20 || c == 0xa0) k |= char_class_hard_space;
  if (c >= '0' && c <= '9') k |= char_class_digit | char_class_hex_digit;
  if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) k |= char_class_hex_digit;
  if ((c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7)) k |= char_class_upper;
  if ((c >= 'a' && c <= 'z') || (c >= 0xdf && c != 0xf7)) k |= char_class_lower;
  // Has to come after the digit and letter tests, because it takes the printable ASCII characters
  // that got none of those bits.
  if ((c > 0x20 && c < 0x7f && !(k & (char_class_digit | char_class_upper | char_class_lower))) ||
      (c >= 0xa1 && c <= 0xbf) || c == 0xd7 || c == 0xf7)
    k |= char_class_punctuation;
  return k;
}

struct class_table {
  uint8_t entries[256];
};

constexpr class_table make_class_table() {
  class_table t{};
  for (unsigned c = 0; c < 256; ++c) t.entries[c] = classify(c);
  return t;
}

}  // namespace

// The macros spell out 256 constant expressions, so the table is initialised statically and can be
// used before any constructor runs.
const uint8_t char_class_table[256] = {
#define ROW(n) make_class_table().entries[n]
#define ROW8(n) ROW(n), ROW(n + 1), ROW(n + 2), ROW(n + 3), ROW(n + 4), ROW(n + 5), ROW(n + 6), ROW(n + 7)
#define ROW64(n) \
  ROW8(n), ROW8(n + 8), ROW8(n + 16), ROW8(n + 24), ROW8(n + 32), ROW8(n + 40), ROW8(n + 48), ROW8(n + 56)
    ROW64(0),
    ROW64(64),
    ROW64(128),
    ROW64(192),
#undef ROW64
#undef ROW8
#undef ROW
};

// On "a quiet" the word quiet starts at index 2, so the result is 3. A longer word such as
// "quietly" fails at the "l", since wanted is already used up, and is skipped to its end.
int find_command_line_flag(const char* option) {
  command_line_view line;
  if (!open_active_command_line(&line)) return -1;

  enum { between, comparing, skipping } state = between;
  const char* wanted = option;
  int word_start = 0;
  for (uint64_t i = 0; i < line.length_limit; ++i) {
    const char c = command_line_byte(line, i);
    if (c == '\0') {
      // The line ends; a word that matched up to here counts.
      return state == comparing && *wanted == '\0' ? word_start : 0;
    }
    switch (state) {
      case between:
        if (is_separator(c)) break;
        state = comparing;
        word_start = static_cast<int>(i + 1);
        wanted = option;
        [[fallthrough]];
      case comparing:
        if (is_separator(c)) {
          if (*wanted == '\0') return word_start;
          state = between;
        } else if (*wanted != '\0' && c == *wanted) {
          ++wanted;
        } else {
          state = skipping;
        }
        break;
      case skipping:
        if (is_separator(c)) state = between;
        break;
    }
  }
  return 0;  // the read window ended first
}

// The scan does not stop at a match, so the last one wins: "mem=1 mem=22" with size 2 stores "2"
// and returns 2. An empty value, "mem=", returns 0, which differs from the -1 for no match.
int find_command_line_value(const char* option, char* buffer, int size) {
  if (size > 0) buffer[0] = '\0';
  command_line_view line;
  if (!open_active_command_line(&line)) return -1;

  enum { between, comparing, copying, skipping } state = between;
  const char* wanted = option;
  int length = -1;  // of the last value found
  int stored = 0;
  for (uint64_t i = 0; i < line.length_limit; ++i) {
    const char c = command_line_byte(line, i);
    if (c == '\0') break;
    switch (state) {
      case between:
        if (is_separator(c)) break;
        state = comparing;
        wanted = option;
        [[fallthrough]];
      case comparing:
        if (is_separator(c)) {
          state = between;  // a bare word is no match
        } else if (*wanted == '\0' && c == '=') {
          state = copying;  // each match starts the value afresh
          length = 0;
          stored = 0;
          if (size > 0) buffer[0] = '\0';
        } else if (*wanted != '\0' && c == *wanted) {
          ++wanted;
        } else {
          state = skipping;
        }
        break;
      case copying:
        if (is_separator(c)) {
          state = between;
          break;
        }
        // With size 0 the limit is -1 and nothing is stored, while length still counts the byte.
        if (stored < size - 1) {
          buffer[stored++] = c;
          buffer[stored] = '\0';
        }
        ++length;
        break;
      case skipping:
        if (is_separator(c)) state = between;
        break;
    }
  }
  return length;
}

// Stops at the NUL at the latest, because the table does not class it as white space.
char* skip_leading_space(char* text) {
  while (is_white_space(*text)) ++text;
  return text;
}

// For a="b c" d the "=" is at 1 and the scan stops at the blank at 7, since the blank inside the
// quotes does not end it. The closing quote at 6 becomes a NUL, value is "b c" and the result
// points at d. A quote before the name wraps the whole argument instead.
char* next_command_line_argument(char* args, char** param_out, char** value_out) {
  bool in_quotes = false, quoted = false;
  if (*args == '"') {
    ++args;
    in_quotes = quoted = true;
  }

  size_t i = 0, equals = 0;  // equals: position of the first "=" past 0, 0 when none
  for (; args[i]; ++i) {
    if (is_white_space(args[i]) && !in_quotes) break;
    // A "=" in first place is part of the name, so "=x" has no value.
    if (equals == 0 && i > 0 && args[i] == '=') equals = i;
    if (args[i] == '"') in_quotes = !in_quotes;
  }

  *param_out = args;
  if (equals == 0) {
    *value_out = nullptr;
    if (quoted && i > 0 && args[i - 1] == '"') args[i - 1] = '\0';
  } else {
    args[equals] = '\0';
    char* value = args + equals + 1;
    if (*value == '"') {
      ++value;
      if (args[i - 1] == '"') args[i - 1] = '\0';
    } else if (quoted && args[i - 1] == '"') {
      args[i - 1] = '\0';
    }
    *value_out = value;
  }

  if (args[i]) {
    args[i] = '\0';
    return skip_leading_space(args + i + 1);
  }
  return args + i;
}

bool option_list_contains(const char* list, const char* word) {
  if (!list || !*list) return false;
  const size_t length = string_length(word);
  for (const char* item = list;;) {
    // Reading item[length] stays inside the list because the bytes before it equalled those of
    // word. It also rejects a mere prefix: "ab" against "abc" finds a "c" there.
    if (string_compare_bounded(item, word, length) == 0 && (item[length] == ',' || item[length] == '\0')) return true;
    item = string_find_char(item, ',');
    if (!item) return false;
    ++item;
  }
}
