#include "support/quoting.hpp"

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace malven {

namespace {

// How a character appears in text for a terminal. Control characters
// (U+0000-U+001F, U+007F-U+009F) are always escaped: tab, line feed,
// carriage return and NUL as \t \n \r \0, the others as \u{hex}. The
// quoted form escapes the double quote and the backslash as well.
enum class Form { Quoted, Controls, ControlsKeepingLines };

void append_char(std::string& out, char32_t c, std::string_view raw, Form form) {
  if (form == Form::Quoted) {
    if (c == U'"') {
      out += "\\\"";
      return;
    }
    if (c == U'\\') {
      out += "\\\\";
      return;
    }
  }
  switch (c) {
    case U'\t': out += "\\t"; return;
    case U'\n':
      if (form == Form::ControlsKeepingLines) break;
      out += "\\n";
      return;
    case U'\r': out += "\\r"; return;
    case U'\0': out += "\\0"; return;
    default:
      if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        return;
      }
      break;
  }
  out.append(raw);
}

void append_escaped(std::string& out, std::string_view text, Form form) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto step = utf8::decode_one(text.substr(i));
    if (step.length == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    append_char(out, step.code_point, text.substr(i, step.length), form);
    i += step.length;
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text, Form::Quoted);
  out += '"';
  return out;
}

std::string escape_for_terminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, Form::Controls);
  return out;
}

std::string escape_for_terminal_keeping_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, Form::ControlsKeepingLines);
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
