// Fuzz harness of the JSON record codec and the typed record readers: the
// bytes are parsed as JSON and read as a state file (current and earlier
// layout) and as update metadata. A reader either gives a record or throws
// malven::Error; a state it reads is written back and must read again as
// the same state.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/content_json.hpp"
#include "state/saved_state.hpp"
#include "support/error.hpp"
#include "support/json_value.hpp"

namespace {

template <typename F>
void refused_or_read(F&& read) {
  try {
    read();
  } catch (const malven::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace malven;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Value value;
  try {
    value = json::parse(text);
  } catch (const Error&) {
    return 0;
  }
  refused_or_read([&] {
    const SavedState state = read_saved_state(value);
    std::string written;
    try {
      written = saved_state_to_compact(state);
    } catch (const Error&) {
      return;  // a record the writer refuses (an unwritable timestamp)
    }
    if (!(parse_saved_state(written) == state)) std::abort();
  });
  refused_or_read([&] { (void)std::move(read_saved_state01(value)).upconvert(); });
  refused_or_read([&] {
    const ContentMetadata meta = read_content_metadata(value);
    (void)content_metadata_debug(meta);
  });
  return 0;
}
