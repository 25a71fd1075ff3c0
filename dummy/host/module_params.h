#pragma once
// Module parameters given at load ("numdummies=3 other=\"a b\"") and the
// integer parameter type.
#include <optional>
#include <string>
#include <vector>

#include "module.h"

namespace host {

struct ParamArgument {
  std::string name;
  std::optional<std::string> value;  // none for a bare name
};

// Splits a parameter text at blanks outside double quotes and removes the
// quotes. Null, with the reason in *error, when a quote is not closed.
std::optional<std::vector<ParamArgument>> split_param_arguments(const std::string& text, std::string* error);

// Integer syntax of parameters: optional sign, then decimal, octal (leading
// 0) or hexadecimal (leading 0x); one trailing newline is allowed. -EINVAL
// for anything else, -ERANGE when the value does not fit an int.
int parse_int_param(const char* text, int* out);

}  // namespace host
