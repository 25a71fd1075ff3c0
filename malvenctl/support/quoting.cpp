#include "support/quoting.hpp"

#include <algorithm>
#include <vector>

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

std::string escape_tool_output(std::string_view text, std::span<const std::string> echoed) {
  // Only texts that escaping changes can hide a line break or a control
  // character; the longest first, so that one holding another wins.
  std::vector<std::string_view> risky;
  for (const std::string& e : echoed) {
    if (!e.empty() && escape_for_terminal(e) != e) risky.push_back(e);
  }
  std::sort(risky.begin(), risky.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  // The output may begin inside an echoed text: its longest such end.
  std::size_t cut = 0;
  for (std::string_view r : risky) {
    for (std::size_t k = 1; k < r.size() && r.size() - k > cut; ++k) {
      if (text.starts_with(r.substr(k))) {
        cut = r.size() - k;
        break;
      }
    }
  }
  append_escaped(out, text.substr(0, cut), Form::Controls);
  i = cut;
  while (i < text.size()) {
    std::size_t at = std::string_view::npos;
    std::size_t length = 0;
    for (std::string_view r : risky) {
      const std::size_t p = text.find(r, i);
      if (p < at) {
        at = p;
        length = r.size();
      }
    }
    if (at == std::string_view::npos) at = text.size();
    append_escaped(out, text.substr(i, at - i), Form::ControlsKeepingLines);
    if (at == text.size()) break;
    append_escaped(out, text.substr(at, length), Form::Controls);
    i = at + length;
  }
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
