/*
 * Builds the SBAT page from an image line, reads that line back out, and checks the bytes of a
 * finished page. sbat_line_problem is the shared test: sbat_section turns its answer into an
 * ImageError before any page is made, and sbat_section_problem applies it to the page's second
 * line. An empty string means that no problem was found. sbat_image_line does no checking, so a
 * caller that doubts the bytes runs sbat_section_problem first.
 */
#include "sbat_record.h"

#include <algorithm>
#include <cstring>

#include "image_file.h"

namespace kimage {
namespace {

constexpr size_t sbat_fields = 6;

// The line as a terminal may show it: in double quotes, with quotes,
// backslashes and bytes that are not printable ASCII escaped.
std::string quoted(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7e) {
      // The high four bits pick the first digit and the low four the second, so byte 0x1b comes
      // out as \x1b. The index needs c to be unsigned.
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string sbat_line_problem(const std::string& line) {
  // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where it
  // is unsigned, the second one catches them.
  for (char c : line)
    if (c < 0x20 || c > 0x7e) return "the line holds a byte that is not printable ASCII";
  // Starting with one empty field makes n commas give n + 1 fields: "a,1,,,," has six.
  std::vector<std::string> fields(1);
  for (char c : line) {
    if (c == ',')
      fields.emplace_back();
    else
      fields.back() += c;
  }
  if (fields.size() != sbat_fields)
    return "the line has " + std::to_string(fields.size()) + " fields, not " + std::to_string(sbat_fields);
  if (fields[0].empty()) return "the component name is empty";
  // "sbat" names the format's own version line; an image line with that
  // name would stand in for it when revocations are compared.
  if (fields[0] == "sbat") return "the component name \"sbat\" belongs to the format's version line";
  const std::string& generation = fields[1];
  // The length and digit tests come first because std::stoul throws on text without digits and on
  // values out of range. "007" passes, "000" does not.
  if (generation.empty() || generation.size() > 9 ||
      !std::all_of(generation.begin(), generation.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(generation) == 0)
    return "the generation \"" + generation + "\" is not a number from 1";
  return "";
}

std::vector<uint8_t> sbat_section(const std::string& image_line) {
  std::string problem = sbat_line_problem(image_line);
  if (!problem.empty()) throw ImageError("the SBAT line " + quoted(image_line) + " is refused: " + problem);
  const std::string text = std::string(sbat_format_line) + "\n" + image_line + "\n";
  // Room for at least one NUL: the reader stops there.
  if (text.size() >= sbat_section_size) throw ImageError("the SBAT lines do not fit their page");
  std::vector<uint8_t> section(sbat_section_size, 0);
  std::memcpy(section.data(), text.data(), text.size());
  return section;
}

std::string sbat_image_line(std::span<const uint8_t> section) {
  // Without a NUL, std::find returns the end and the whole section is taken as text.
  const std::string text(section.begin(), std::find(section.begin(), section.end(), uint8_t{0}));
  const size_t from = text.find('\n');
  if (from == std::string::npos) return "";
  const size_t to = text.find('\n', from + 1);
  return text.substr(from + 1, to == std::string::npos ? std::string::npos : to - from - 1);
}

std::string sbat_section_problem(std::span<const uint8_t> section) {
  if (section.size() != sbat_section_size) return "the SBAT section is not one page";
  const auto nul = std::find(section.begin(), section.end(), uint8_t{0});
  if (nul == section.end()) return "the SBAT section has no NUL after its lines";
  if (std::any_of(nul, section.end(), [](uint8_t b) { return b != 0; }))
    return "the SBAT section holds bytes after the NUL that ends its lines";
  const std::string text(section.begin(), nul);
  std::vector<std::string> lines;
  size_t at = 0;
  // A tail without a line feed is an error, while an empty text yields no lines and fails the
  // count below.
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) return "the SBAT section's last line does not end in a line feed";
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() != 2) return "the SBAT section has " + std::to_string(lines.size()) + " lines, not 2";
  if (lines[0] != sbat_format_line) return "the SBAT section does not begin with the format's version line";
  std::string problem = sbat_line_problem(lines[1]);
  if (!problem.empty()) return "the SBAT section's image line is not sound: " + problem;
  return "";
}

}  // namespace kimage
