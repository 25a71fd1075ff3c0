// Looking up options on the kernel command line, splitting it into
// name=value arguments, and comma-separated option lists.
#pragma once

#include <stdint.h>

// Option lookups on the active record's command line. Every byte up to 0x20
// separates words; nothing at or beyond the line's address aligned down to
// 16 plus 64 KiB is read.

// 1-based position of the first word that equals option exactly; 0 when
// none does (or the 64 KiB bound is reached); -1 without a command line.
int find_command_line_flag(const char* option);

// Value of the last word option=value: at most size - 1 bytes are stored
// and buffer is NUL-terminated whenever size > 0 (empty when nothing
// matches). Returns the full length of that value (which may exceed size -
// 1), or -1 when no word option= exists or there is no command line.
int find_command_line_value(const char* option, char* buffer, int size);

// Character classes of ISO 8859-1.
enum : uint8_t {
  char_class_upper = 0x01,
  char_class_lower = 0x02,
  char_class_digit = 0x04,
  char_class_control = 0x08,
  char_class_punctuation = 0x10,
  char_class_white_space = 0x20,
  char_class_hex_digit = 0x40,
  char_class_hard_space = 0x80,
};
extern const uint8_t char_class_table[256];

inline bool is_white_space(char c) { return (char_class_table[static_cast<uint8_t>(c)] & char_class_white_space) != 0; }

// First character of text that is not white space.
char* skip_leading_space(char* text);

// Cuts the argument at args in place into param and value (null when the
// argument has no "="), honouring double quotes, and returns the start of
// the next argument (or the terminating NUL).
char* next_command_line_argument(char* args, char** param_out, char** value_out);

// True when word equals a whole item of the comma-separated list.
bool option_list_contains(const char* list, const char* word);
