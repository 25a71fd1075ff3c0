// Fuzz harness of the size walk over crypto-agile TPM event-log entries
// (the TCG PC Client firmware log format: its header event and
// TCG_PCR_EVENT2). The input: two bytes giving where the event starts,
// then the log, whose first event is the header event that lists the algorithms. The log sits in
// an allocation of exactly its size, and the harness keeps to what
// firmware guarantees: the header event lies inside the log. The event
// is copied to an allocation that ends where the header event's list
// lets an event end at most (its count of digests, each of the largest
// listed size, then the event size field), so that any read past what
// the list allows is caught. A size is 0 or covers at least the header.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform_security_state.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

uint32_t u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The log's header event ("Spec ID Event03"): a TCG 1.2 header of 32 bytes (size at 28), then the data:
// signature (16), platform class, version and uintn size (8), the count of
// algorithms at 24 and the list of (id, digest size) pairs at 28.
constexpr size_t header_bytes = 32;
constexpr size_t count_at = 24;
constexpr size_t list_at = 28;
constexpr uint64_t largest_event_span = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t event_at = data[0] | size_t{data[1]} << 8;
  const std::vector<uint8_t> log(data + 2, data + size);
  if (log.size() < header_bytes || event_at > log.size()) return 0;
  const uint64_t data_size = u32(log.data() + 28);
  if (header_bytes + data_size > log.size()) return 0;

  // The most an event may span under the list (when the list fits).
  uint64_t span = 12 + 4;
  if (data_size >= list_at) {
    const uint64_t count = u32(log.data() + header_bytes + count_at);
    if (count <= (data_size - list_at) / 4) {
      uint64_t largest = 0;
      for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* pair = log.data() + header_bytes + list_at + 4 * i;
        largest = std::max<uint64_t>(largest, pair[2] | pair[3] << 8);
      }
      span += count * (2 + largest);
    }
  }
  if (span > largest_event_span) return 0;
  std::vector<uint8_t> event(std::max<uint64_t>(span, log.size() - event_at), 0);
  std::copy(log.begin() + event_at, log.end(), event.begin());
  event.resize(span);
  event.shrink_to_fit();

  const uint64_t event_size = crypto_agile_event_size(log.data(), event.data());
  check(event_size == 0 || event_size >= 16);
  return 0;
}
