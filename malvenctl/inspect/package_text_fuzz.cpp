// Fuzz harness of the readers of package and OS-image versions: rpm's
// query output, epoch:version-release texts (one and a list), the
// installation record, and version ordering. The first byte picks the
// reader, the rest is the text (for ordering: two texts split at the first
// NUL). A reader either gives a value or throws malven::Error; ordering is
// antisymmetric and every text equals itself.
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "inspect/aleph_version.hpp"
#include "inspect/package_record.hpp"
#include "inspect/rpm_query.hpp"
#include "inspect/version_compare.hpp"
#include "support/error.hpp"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

void read(uint8_t reader, std::string_view text) {
  using namespace malven;
  switch (reader % 5) {
    case 0: (void)packagesystem::rpm_parse_metadata(text); break;
    case 1: (void)packagesystem::parse_evr(text); break;
    case 2: (void)packagesystem::parse_evr_vec(text); break;
    case 3: (void)tamrok::parse_aleph(text); break;
    default: {
      const size_t split = text.find('\0');
      const std::string_view a = text.substr(0, split);
      const std::string_view b = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
      const std::weak_ordering ab = uapi_version::strverscmp(a, b), ba = uapi_version::strverscmp(b, a);
      check((ab < 0 && ba > 0) || (ab > 0 && ba < 0) || (ab == 0 && ba == 0));
      check(uapi_version::strverscmp(a, a) == 0);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  try {
    read(data[0], std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  } catch (const malven::Error&) {
  }
  return 0;
}
