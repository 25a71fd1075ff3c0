// TPM event logs as firmware lays them out (the TCG PC Client firmware
// log: TCG 1.2 events, the header event "Spec ID Event03" that lists the
// digest algorithms, crypto-agile events), written byte by byte for the
// tests and the fuzz harness of the stub's event-log table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <utility>
#include <vector>

// An algorithm as the header event lists it: (id, digest size).
using event_log_algorithm = std::pair<uint16_t, uint16_t>;

inline constexpr event_log_algorithm event_log_sha1 = {0x0004, 20}, event_log_sha256 = {0x000b, 32},
                                     event_log_sm3 = {0x0012, 32};

struct event_log_builder {
  // Offsets in the header event.
  static constexpr size_t header_pcr = 0, header_type = 4, header_digest = 8, header_data_size = 28,
                          header_signature = 32, header_algorithm_count = 32 + 24;
  // Offset of a crypto-agile event's count of digests.
  static constexpr size_t agile_digest_count = 8;

  std::vector<uint8_t> bytes;
  std::vector<size_t> starts;  // where each event begins

  void u16(uint16_t v) { bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8)}); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void put_u32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }

  // The header event naming (id, size) pairs; count_claimed overrides the
  // count; vendor bytes of vendor information follow the list.
  void spec_id(const std::vector<event_log_algorithm>& algorithms, int64_t count_claimed = -1, uint8_t vendor = 0) {
    starts.push_back(bytes.size());
    u32(0);
    u32(3);  // EV_NO_ACTION
    bytes.insert(bytes.end(), 20, 0);
    u32(static_cast<uint32_t>(24 + 4 + 4 * algorithms.size() + 1 + vendor));
    const char signature[16] = "Spec ID Event03";
    bytes.insert(bytes.end(), signature, signature + 16);
    u32(0);                                   // platform class
    bytes.insert(bytes.end(), {0, 2, 0, 2});  // version 2.0, errata 0, uintn size 2
    u32(count_claimed < 0 ? static_cast<uint32_t>(algorithms.size()) : static_cast<uint32_t>(count_claimed));
    for (auto [id, size] : algorithms) {
      u16(id);
      u16(size);
    }
    bytes.push_back(vendor);
    bytes.insert(bytes.end(), vendor, 0x76);
  }
  void agile(uint32_t pcr, uint32_t type, const std::vector<event_log_algorithm>& digests, uint32_t data) {
    starts.push_back(bytes.size());
    u32(pcr);
    u32(type);
    u32(static_cast<uint32_t>(digests.size()));
    for (auto [id, size] : digests) {
      u16(id);
      bytes.insert(bytes.end(), size, 0xd1);
    }
    u32(data);
    bytes.insert(bytes.end(), data, 0xee);
  }
  void tcg_1_2(uint32_t pcr, uint32_t type, uint32_t data) {
    starts.push_back(bytes.size());
    u32(pcr);
    u32(type);
    bytes.insert(bytes.end(), 20, 0x5a);
    u32(data);
    bytes.insert(bytes.end(), data, 0xee);
  }
  uint64_t at(size_t event) const { return reinterpret_cast<uintptr_t>(bytes.data()) + starts[event]; }
};
