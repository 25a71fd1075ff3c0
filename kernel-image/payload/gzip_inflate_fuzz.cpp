// Fuzz harness of the payload's gzip layer: parse_gzip_header on the
// member (every FLG bit), then inflate_payload into an output buffer of
// exactly the size the member's trailer (ISIZE) claims, as the image's
// build constants would claim it. The member sits in an allocation of
// exactly its length; the sanitizers catch any access beyond either.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "boot_heap.h"
#include "gzip_header.h"
#include "payload_inflate.h"
#include "payload_state.h"

namespace {

// Outputs above this are not worth an execution's time.
constexpr uint32_t largest_output = 1u << 20;

void ignore_message(const char*) {}

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  const std::vector<uint8_t> member(data, data + size);
  const uint32_t length = static_cast<uint32_t>(size);

  uint32_t deflate_offset = 0;
  if (parse_gzip_header(member.data(), length, &deflate_offset) == gzip_header_result::ok)
    check(deflate_offset <= length);

  uint32_t claimed = 0;
  if (size >= 4) std::memcpy(&claimed, data + size - 4, 4);
  if (claimed == 0 || claimed > largest_output) return 0;
  reset_payload_state();
  boot_heap_reset();
  boot_heap_set_up_if_unset();
  // Not value-initialised: the image's output buffer holds whatever was there.
  std::unique_ptr<uint8_t[]> output(new uint8_t[claimed]);
  inflate_payload(member.data(), length, output.get(), claimed, ignore_message);
  // Everything the inflater took from the boot heap is given back.
  check(boot_heap.live == 0);
  return 0;
}
