// Fuzz harness of the texts malvenctl takes from its environment and its
// records: FAILPOINTS, the MALVEND_LOG filter directives and RFC 3339
// timestamps (with and without an offset). The first byte picks the
// reader, the rest is the text. A reader either gives a value or throws
// malven::Error; a refused FAILPOINTS leaves the configuration unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/failpoints.hpp"
#include "support/logger.hpp"
#include "support/timestamp.hpp"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

void read(uint8_t reader, std::string_view text) {
  using namespace malven;
  switch (reader % 4) {
    case 0: {
      clear_failpoints();
      configure_failpoints("malven-fuzz-marker=return");
      try {
        configure_failpoints(text);
      } catch (const Error&) {
        check(failpoint_action("malven-fuzz-marker").has_value());
      }
      clear_failpoints();
      break;
    }
    case 1: {
      std::vector<std::string> problems;
      (void)parse_log_directives(text, &problems);
      break;
    }
    case 2: (void)Timestamp::parse_rfc3339(text); break;
    default: (void)Timestamp::parse_naive_utc(text); break;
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
