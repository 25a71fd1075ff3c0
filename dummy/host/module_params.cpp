/*
 * Turns the text given to a module at load into named arguments, and one argument's text into an
 * int. The splitter knows nothing of types: it yields strings, which a parameter's operations
 * table can then interpret. param_ops_int is such a table: its set routine runs parse_int_param
 * and writes through the parameter's arg pointer, and its get routine prints the same variable.
 */
#include "module_params.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "error_numbers.h"

namespace host {

std::optional<std::vector<ParamArgument>> split_param_arguments(const std::string& text, std::string* error) {
  std::vector<ParamArgument> arguments;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos == text.size()) break;
    std::string word;
    bool quoted = false;
    for (; pos < text.size(); ++pos) {
      char c = text[pos];
      // A quote may open or close anywhere in a word and is dropped, so a"b c"d becomes the single
      // word ab cd.
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (!quoted && std::isspace(static_cast<unsigned char>(c))) break;
      word += c;
    }
    if (quoted) {
      *error = "unterminated quote";
      return std::nullopt;
    }
    // Only the first = divides the word: a=b=c gives the name a and the value b=c.
    std::size_t equals = word.find('=');
    if (equals == std::string::npos)
      arguments.push_back({word, std::nullopt});
    else
      arguments.push_back({word.substr(0, equals), word.substr(equals + 1)});
  }
  return arguments;
}

int parse_int_param(const char* text, int* out) {
  const char* p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  unsigned int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && std::isxdigit(static_cast<unsigned char>(p[2]))) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    // The leading 0 is not skipped, so a lone "0" still has a digit and parses as zero.
    base = 8;
  }
  unsigned long long magnitude = 0;
  const char* digits = p;
  for (; *p; ++p) {
    unsigned int digit;
    if (*p >= '0' && *p <= '9')
      digit = static_cast<unsigned int>(*p - '0');
    else if (*p >= 'a' && *p <= 'f')
      digit = static_cast<unsigned int>(*p - 'a' + 10);
    else if (*p >= 'A' && *p <= 'F')
      digit = static_cast<unsigned int>(*p - 'A' + 10);
    else
      break;
    if (digit >= base) return -EINVAL;
    magnitude = magnitude * base + digit;
    // Checked after each digit, so magnitude is at most 2^31 before the next multiplication and
    // cannot overflow. The extra 1 lets -2147483648 through; the positive case is refused after
    // the loop.
    if (magnitude > static_cast<unsigned long long>(INT_MAX) + 1) return -ERANGE;
  }
  if (p == digits) return -EINVAL;
  if (*p == '\n') ++p;
  if (*p != '\0') return -EINVAL;
  if (!negative && magnitude > INT_MAX) return -ERANGE;
  *out = negative ? static_cast<int>(-static_cast<long long>(magnitude)) : static_cast<int>(magnitude);
  return 0;
}

}  // namespace host

namespace {

int param_set_int(const char* value, const kernel_param* param) {
  if (!value) return -EINVAL;
  // Parsing into a local leaves the module's variable untouched when the value is refused.
  int parsed;
  int err = host::parse_int_param(value, &parsed);
  if (err) return err;
  *static_cast<int*>(param->arg) = parsed;
  return 0;
}

int param_get_int(char* buffer, const kernel_param* param) {
  return std::snprintf(buffer, 4096, "%d\n", *static_cast<int*>(param->arg));
}

}  // namespace

extern "C" const kernel_param_ops param_ops_int = {0, param_set_int, param_get_int, nullptr};
