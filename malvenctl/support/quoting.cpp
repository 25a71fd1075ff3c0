#include "support/quoting.hpp"

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace malven {

namespace {

void append_char(std::string& out, char32_t c, std::string_view raw, bool escape_quote = true) {
  if (c == U'"' && !escape_quote) {
    out += '"';
    return;
  }
  switch (c) {
    case U'"': out += "\\\""; return;
    case U'\\': out += "\\\\"; return;
    case U'\t': out += "\\t"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\0': out += "\\0"; return;
    default: break;
  }
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
    return;
  }
  out.append(raw);
}

void append_escaped(std::string& out, std::string_view text, bool escape_quote) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto step = utf8::decode_one(text.substr(i));
    if (step.length == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    append_char(out, step.code_point, text.substr(i, step.length), escape_quote);
    i += step.length;
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text, true);
  out += '"';
  return out;
}

std::string escape_for_terminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string quote_command(std::string_view program, std::span<const std::string> args) {
  std::string out = quote(program);
  for (const auto& arg : args) {
    out += ' ';
    out += quote(arg);
  }
  return out;
}

}  // namespace malven
