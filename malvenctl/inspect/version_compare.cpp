#include "inspect/version_compare.hpp"

#include <algorithm>

namespace malven::uapi_version {
namespace {

// Only ASCII counts; every byte of a multi-byte UTF-8 character is >= 0x80
// and so is skipped like any other character outside the classes below.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_valid(char c) { return is_digit(c) || is_letter(c) || c == '~' || c == '-' || c == '^' || c == '.'; }

// Reads texts front to back; `pos` is the cursor.
struct Cursor {
  std::string_view text;
  size_t pos = 0;

  void skip_invalid() {
    while (pos < text.size() && !is_valid(text[pos])) ++pos;
  }
  bool at_end() const { return pos >= text.size(); }
  bool at(char c) const { return pos < text.size() && text[pos] == c; }
  char current() const { return text[pos]; }

  std::string_view take_run(bool (*in_class)(char)) {
    size_t start = pos;
    while (pos < text.size() && in_class(text[pos])) ++pos;
    return text.substr(start, pos - start);
  }
};

std::weak_ordering compare_bytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  if (c < 0) return std::weak_ordering::less;
  if (c > 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

}  // namespace

std::weak_ordering strverscmp(std::string_view a_text, std::string_view b_text) {
  Cursor a{a_text}, b{b_text};
  for (;;) {
    a.skip_invalid();
    b.skip_invalid();

    // A tilde ranks below everything, the end of the text included.
    if (a.at('~') != b.at('~')) {
      return a.at('~') ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    if (a.at('~')) {
      ++a.pos;
      ++b.pos;
      continue;
    }

    if (a.at_end() || b.at_end()) {
      if (a.at_end() && b.at_end()) return std::weak_ordering::equivalent;
      return a.at_end() ? std::weak_ordering::less : std::weak_ordering::greater;
    }

    // The separators, from lower to higher rank: - ^ .
    bool separator_step = false;
    for (char sep : {'-', '^', '.'}) {
      if (a.at(sep) != b.at(sep)) {
        return a.at(sep) ? std::weak_ordering::less : std::weak_ordering::greater;
      }
      if (a.at(sep)) {
        ++a.pos;
        ++b.pos;
        separator_step = true;
        break;
      }
    }
    if (separator_step) continue;

    if (is_digit(a.current()) || is_digit(b.current())) {
      std::string_view da = a.take_run(is_digit);
      std::string_view db = b.take_run(is_digit);
      // A number ranks above a letter run.
      if (da.empty() != db.empty()) {
        return da.empty() ? std::weak_ordering::less : std::weak_ordering::greater;
      }
      // Compared as texts, so runs of any length work: without leading
      // zeros, the longer run is the larger number.
      da.remove_prefix(std::min(da.find_first_not_of('0'), da.size()));
      db.remove_prefix(std::min(db.find_first_not_of('0'), db.size()));
      if (da.size() != db.size()) {
        return da.size() < db.size() ? std::weak_ordering::less : std::weak_ordering::greater;
      }
      if (auto c = compare_bytes(da, db); c != 0) return c;
      continue;
    }

    // Both sides are at letters. Byte order over the common length, then
    // the longer run wins: exactly the lexicographic order of the runs.
    std::string_view la = a.take_run(is_letter);
    std::string_view lb = b.take_run(is_letter);
    if (auto c = compare_bytes(la, lb); c != 0) return c;
  }
}

}  // namespace malven::uapi_version
