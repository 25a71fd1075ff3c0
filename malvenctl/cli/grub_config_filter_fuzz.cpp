// Fuzz harness of the filter that removes ostree's generated blocks from a
// GRUB configuration (the migration to a static configuration): the input
// is the configuration's text. Text that is not UTF-8 is refused with an
// error; otherwise the kept lines are, in order, lines of the input (a
// carriage return before a line feed dropped), none of them a BEGIN or END
// line of the generated block, each ending in a line feed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/validate_migrate.hpp"
#include "support/error.hpp"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

// The lines of a text; with `crlf`, a carriage return before a line feed is
// not part of its line (as the filter reads its input). The filter's output
// is split without it: a last input line "x\r" without a line feed is kept
// whole as "x\r\n".
std::vector<std::string_view> lines_of(std::string_view text, bool crlf) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (crlf && nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string kept;
  try {
    kept = malven::cli::strip_ostree_entries(input);
  } catch (const malven::Error&) {
    return 0;
  }
  check(kept.empty() || kept.back() == '\n');
  const std::vector<std::string_view> in = lines_of(input, true);
  size_t at = 0;
  for (std::string_view line : lines_of(kept, false)) {
    check(line != "### BEGIN /etc/grub.d/15_ostree ###" && line != "### END /etc/grub.d/15_ostree ###");
    while (at < in.size() && in[at] != line) ++at;
    check(at < in.size());
    ++at;
  }
  return 0;
}
